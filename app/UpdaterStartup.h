#pragma once

#include "catalogue/UserLocations.h"
#include "package/InstallationLock.h"
#include "ui/WindowFlow.h"

#include <QString>
#include <QStringList>
#include <QTranslator>

// The updater's start, in order: resources, the guard against symbolically linked Qt libraries,
// the translation catalogue, the command line, the locks, the recovery of interrupted runs, the
// update check and the run that follows. What the user is told, and the exit status, the
// window flow decides.
// Needs a QApplication; the translator lives as long as this object. With updates on offer it
// opens the first window and runs the event loop until the run is over.
class UpdaterStartup
{
public:
    UpdaterStartup();

    // Runs the updater and returns the process's exit status.
    int run();

    // Leaves out the warning Qt gives at every start outside a login session (no
    // XDG_RUNTIME_DIR), which the updater does not need and a user cannot act on. Called
    // before the application object is made.
    static void leaveOutStartupNoise();

    // The Qt libraries that must not be symbolic links in the "qt_libs" directory, in the order
    // in which they are checked.
    static QStringList guardedLibraries();

    // Where the updater's "qt_libs" and the messenger are found; the updater's own directory
    // unless a test says else.
    void setApplicationDir(const QString &dir) { applicationDir = dir; }
    // How long a network wait of the update check lasts, in milliseconds.
    void setNetworkWait(int milliseconds) { networkWait = milliseconds; }
    // The command line ("-q", "-root"); QCoreApplication::arguments() unless a test says else.
    void setCommandLine(const QStringList &arguments) { commandLine = arguments; }
    // The user's home, data and temporary locations; from the environment unless a test says
    // else.
    void setUserLocations(const UserLocations &locations) { userLocations = locations; }
    // How long the start waits for another run of the updater that changes the same
    // installations, in milliseconds, before it ends.
    void setLockWait(int milliseconds) { lockWait = milliseconds; }
    // Starts the updater anew after a failed installation that the user retries.
    void setRestarter(WindowFlow::Restarter restarter) { restart = std::move(restarter); }

private:
    // Locks the installations this run may change; false when another run holds one of them
    // (the lock's errorString() says which).
    bool lockInstallations();
    bool qtLibrariesAreLinked() const;
    int checkAndRun(bool quiet);

    QTranslator translator;
    QString applicationDir;
    QStringList commandLine;
    UserLocations userLocations;
    WindowFlow::Restarter restart;
    int networkWait;
    int lockWait = InstallationLock::defaultWaitMs;
    // Held until the run ends.
    InstallationLock lock;
};
