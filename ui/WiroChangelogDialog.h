#pragma once

#include <QObject>

class QPlainTextEdit;
class QPushButton;
class QWidget;
class WiroUpdaterEngine;

// The first window of an interactive run: says that updates are available and shows their
// changelog on demand. It tells which of "Download now" and "Download later" the user chose;
// what follows is the window flow's business.
class WiroChangelogDialog : public QObject
{
    Q_OBJECT

public:
    explicit WiroChangelogDialog(WiroUpdaterEngine *updaterEngine);

    // The text of the changelog box: each update's description, the heading with its version,
    // and its changelog, with an empty line between updates.
    static QString changelogText(const WiroUpdaterEngine &engine);

    // Closes the window; the dialog goes with it.
    void close();

signals:
    void downloadNowChosen();
    void downloadLaterChosen();

private slots:
    void toggleChangelog();

private:
    WiroUpdaterEngine *engine;
    QPlainTextEdit *details;
    QPushButton *toggleButton;
    QWidget *form;
};
