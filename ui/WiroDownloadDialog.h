#pragma once

#include <QObject>

class QProgressBar;
class QWidget;
class WiroUpdaterEngine;

// The download window: starts the download of every update once it is shown, shows its
// progress, cancels it on request, reports its error, and hands over to the installation.
class WiroDownloadDialog : public QObject
{
    Q_OBJECT

public:
    explicit WiroDownloadDialog(WiroUpdaterEngine *updaterEngine);

private slots:
    void error(const QString &str);
    void finished();

private:
    WiroUpdaterEngine *engine;
    QProgressBar *progressBar;
    QWidget *form;
};
