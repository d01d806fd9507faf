#pragma once

#include "catalogue/Update.h"
#include "catalogue/UserLocations.h"
#include "engine/InstallationRun.h"
#include "engine/UpdateServerAddress.h"
#include "engine/UpdateVerifier.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

class PackageDownload;
class UpdateCheck;

// The central object of an update run, and the owner of its three parts: the update check
// (UpdateCheck), the download of the packages (PackageDownload) and their installation
// (InstallationRun). It holds the updates on offer and the settings of the run, and passes the
// parts' progress on to the windows through its signals. What the user is told, and when the
// program ends, is decided by the windows from the outcomes it reports.
class WiroUpdaterEngine : public QObject
{
    Q_OBJECT

public:
    static constexpr int defaultMessengerWait = 60000;
    static constexpr int defaultCheckDeadline = 60000;

    // The update server from the environment's overrides (see UpdateServerAddress), the
    // user's locations from the environment, the updater's own directory and command line.
    WiroUpdaterEngine();
    ~WiroUpdaterEngine() override;

    // Runs the messenger for its update query, sends the query to the update server and reads
    // the updates on offer. Blocks until the answer is read or the check has failed; when it
    // returns false, errorString() says why and no update is on offer.
    bool checkUpdates();
    bool updatesAvailable() const { return !updates.isEmpty(); }
    // The engine keeps ownership of the records.
    QVector<Update *> getUpdates() const { return updates; }
    // What went wrong in the update check.
    const QString &errorString() const { return checkError; }
    // Whether the check failed because an update was refused (not signed by the publisher, or
    // older than the one installed, ...), rather than for want of an answer.
    bool checkRefused() const { return refused; }
    // How long the whole update check may take from the connection on, in milliseconds.
    void setCheckDeadline(int milliseconds) { checkDeadline = milliseconds; }

    // Where the packages are downloaded; empty when the system has no usable temporary
    // location. Ends with "/". The directory is claimed when first asked for.
    const QString &getDownloadDir();
    // The open file of the index-th update's package once the download has finished, -1
    // before: the bytes that were verified, whatever stands at its path.
    int downloadedPackage(qsizetype index);
    // Whether a request of the download is under way; false once the download has ended, failed
    // or been cancelled, after which nothing of it reaches the engine any more.
    bool requestInFlight() const;

    // Why the installation failed, after installUpdates() answered PackageFailed.
    const InstallationRun::Failure &installFailure() const;
    // What a rollback could not put back, after rollBackUpdates() answered NotTakenBack.
    QStringList unrestored() const;

    // Where the messenger "wiro", the fix-up script and the publisher's key are found; the
    // updater's own directory unless a test says else.
    void setApplicationDir(const QString &dir) { applicationDir = dir; }
    const QString &getApplicationDir() const { return applicationDir; }
    // How long a network wait lasts before a server counts as silent, in milliseconds: the update
    // check's waits and a download that receives no byte.
    void setNetworkWait(int milliseconds) { networkWait = milliseconds; }
    // How long the messenger may take to print its query, and the fix-up script to run, before
    // either is stopped, in milliseconds.
    void setMessengerWait(int milliseconds) { messengerWait = milliseconds; }
    // The command line the updater was started with: "-root" for the packages.
    // QCoreApplication::arguments() unless a test says else.
    void setCommandLine(const QStringList &arguments) { commandLine = arguments; }
    const QStringList &getCommandLine() const { return commandLine; }
    // The user's home, data and temporary locations; from the environment unless a test says
    // else. Takes effect for a download and an installation not yet begun.
    void setUserLocations(const UserLocations &locations);

    // The calls through which the installation changes the disk; the real ones unless a test
    // says else.
    void setFileSystem(JournalFileSystem &files) { fileSystem = &files; }

    // The installation run's log: a heading and the unpacked files of every package, or the
    // failure notice.
    QString getLog() const;
    // Set once every package of the installation run has been installed.
    bool installSucceeded = false;
    // How the installation run ended, once it has.
    InstallationRun::Outcome installOutcome() const { return outcome; }

signals:
    // Percentage 0 to 100 of all package bytes received.
    void downloadProgress(int done);
    // The name of the update whose package is being downloaded now.
    void downloadFile(const QString &name);
    void downloadFinished();
    // A download has failed; the download stops.
    void error(const QString &str);
    // The step of the installation run under way: a package's name, or the rollback.
    void installFile(const QString &name);
    // Percentage 0 to 100 of the installation run, or of its rollback.
    void installProgress(int done);
    // The installation run is over, successful or taken back; emitted once per run.
    void installFinished();

public slots:
    // Checks every update against the publisher's key, sizes every package with a HEAD
    // request, then fetches them one after another.
    void beginDownload();
    // Cancels the download: no error, no downloadFinished.
    void abortDownload();
    // Installs every downloaded package in list order; blocks until the packages are in place
    // (Installed, and the run is over) or one has failed (PackageFailed: the packages stay
    // until rollBackUpdates()). Undecided: the run is over, and left to the next start.
    InstallationRun::Outcome installUpdates();
    // Takes back every package of a failed installation and ends the run: TakenBack, or
    // NotTakenBack when something could not be put back.
    InstallationRun::Outcome rollBackUpdates();
    // Once the user has been told the outcome: removes what the run kept to take itself back,
    // and the downloaded packages. Does nothing the second time.
    void tidyUp();

private:
    PackageDownload &download();
    void endInstallation();

    UpdateServerAddress server;
    QString applicationDir;
    QStringList commandLine;
    UserLocations userLocations;
    int networkWait = UpdateServerAddress::defaultNetworkWait;
    int messengerWait = defaultMessengerWait;

    std::unique_ptr<UpdateCheck> check;
    QList<Update> offered;
    // Points into offered.
    QVector<Update *> updates;
    QString checkError;
    bool refused = false;
    int checkDeadline = defaultCheckDeadline;
    // Made when first needed, in the user's temporary location of that moment.
    std::unique_ptr<PackageDownload> packageDownload;
    // Loaded by the check, from the application directory and the installations' states.
    UpdateVerifier verifier;
    std::unique_ptr<InstallationRun> run;
    InstallationRun::Outcome outcome = InstallationRun::Outcome::PackageFailed;
    JournalFileSystem *fileSystem = nullptr;
};
