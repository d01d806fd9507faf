#pragma once

#include "engine/InstallationRun.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class InstallationRecovery;
class WiroChangelogDialog;
class WiroDownloadDialog;
class WiroInstallDialog;
class WiroUpdaterEngine;

// What the user sees of a run, and how it ends: at the start, a box for what keeps the updater
// from going on or what recovery did; once the update check is done, a box when it failed or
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

    // What the start tells the user, and the exit status, when it cannot go on: the Qt
    // libraries beside the updater are links; another run holds an installation (the lock's
    // text); an exception ended the run.
    static int linkedQtLibraries();
    static int installationHeld(const QString &text, bool quiet);
    static int runThrew(const QString &what);
    // What the start tells the user of the interrupted runs it recovered; the exit status when
    // the updater must not go on: 1 when a run cannot be taken back, 0 when another run holds
    // an installation that a journal names.
    static std::optional<int> afterRecovery(const InstallationRecovery &recovery, bool recovered,
                                            bool quiet);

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
    // A line on standard error, and a box unless in quiet mode.
    static void report(bool quiet, QMessageBox::Icon icon, const QString &text);

    WiroUpdaterEngine *engine;
    bool quiet;
    Restarter restart;
    QPointer<WiroChangelogDialog> changelog;
    QPointer<WiroDownloadDialog> downloading;
    QPointer<WiroInstallDialog> installing;
};
