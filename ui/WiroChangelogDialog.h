#pragma once

#include <QObject>

class QPlainTextEdit;
class QPushButton;
class QWidget;
class WiroUpdaterEngine;

// The first window of an interactive run: says that updates are available, shows their
// changelog on demand, and starts the download or ends the program.
class WiroChangelogDialog : public QObject
{
    Q_OBJECT

public:
    explicit WiroChangelogDialog(WiroUpdaterEngine *updaterEngine);

    // The text of the changelog box: each update's description, the heading with its version,
    // and its changelog, with an empty line between updates.
    static QString changelogText(const WiroUpdaterEngine &engine);

private slots:
    void toggleChangelog();
    void downloadNow();

private:
    WiroUpdaterEngine *engine;
    QPlainTextEdit *details;
    QPushButton *toggleButton;
    QWidget *form;
};
