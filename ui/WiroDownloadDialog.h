#pragma once

#include <QObject>

class QWidget;
class WiroUpdaterEngine;

// The download window: shows the download's progress and the package on its way, and tells
// when the user chose "Cancel".
class WiroDownloadDialog : public QObject
{
    Q_OBJECT

public:
    explicit WiroDownloadDialog(WiroUpdaterEngine *engine);

    // The title of the box that reports a failed download.
    static QString errorBoxTitle();

    // Closes the window; the dialog goes with it.
    void close();

signals:
    void cancelChosen();

private:
    QWidget *form;
};
