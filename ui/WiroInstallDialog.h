#pragma once

#include <QObject>

class QProgressBar;
class QWidget;
class WiroUpdaterEngine;

// The installation window: runs the installation of every downloaded package while it shows
// the progress, then hands over to the summary. It has no button: an installation cannot be
// cancelled.
class WiroInstallDialog : public QObject
{
    Q_OBJECT

public:
    explicit WiroInstallDialog(WiroUpdaterEngine *updaterEngine);

private slots:
    void finished();

private:
    WiroUpdaterEngine *engine;
    QWidget *form;
    QProgressBar *progressBar;
};
