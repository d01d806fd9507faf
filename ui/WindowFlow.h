#pragma once

#include "engine/InstallationRun.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class WiroChangelogDialog;
class WiroDownloadDialog;
class WiroInstallDialog;
class WiroUpdaterEngine;

// What the user sees of a run once its update check is done: a box when the check failed or
// found nothing, else the windows one after another: changelog, download, installation,
// summary (in quiet mode from the download on). It takes the user's choices from the windows
// and the outcomes from the engine, and decides from them what the user is told in a box, when
// the updater starts anew and when the run ends.
class WindowFlow : public QObject
{
    Q_OBJECT

public:
    using Restarter = std::function<void(const QString &program, const QStringList &arguments)>;

    WindowFlow(WiroUpdaterEngine *updaterEngine, bool quietMode);

    // Starts the updater anew, detached, when the user retries a failed installation; a test
    // puts another in its place.
    void setRestarter(Restarter restarter) { restart = std::move(restarter); }

    // Decides what follows the update check, whether it succeeded: a box for a check that
    // failed or found nothing, else the windows of the run in the event loop. Returns the
    // program's exit status once the run has ended.
    int run(bool checked);
    // Opens the first window. The run then goes on in the event loop.
    void start();

    // Said after a failure that changed nothing.
    static QString unchanged();
    // What the summary tells the user to do after an installation run that ended so.
    static QString summaryInstruction(InstallationRun::Outcome outcome);

private slots:
    void download();
    void cancelDownload();
    void reportDownloadFailure(const QString &message);
    void install();
    void showSummary();
    void endRun();

private:
    WiroUpdaterEngine *engine;
    bool quiet;
    Restarter restart;
    QPointer<WiroChangelogDialog> changelog;
    QPointer<WiroDownloadDialog> downloading;
    QPointer<WiroInstallDialog> installing;
};
