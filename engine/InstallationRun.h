#pragma once

#include "catalogue/Update.h"
#include "catalogue/UserLocations.h"
#include "engine/UpdateVerifier.h"
#include "package/InstallJournal.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>
#include <vector>

class WiroUpdatePackage;

// The installation of a run's downloaded packages: every package installed in list order under
// one journal, the run's log, and, once all are in place, the commit, the record of the
// installed updates and the fix-up script. A package that fails stops the run, which then
// waits to be taken back as a whole. Each part ends in an outcome that says what to tell the
// user; nothing here shows anything or ends the program.
class InstallationRun : public QObject
{
    Q_OBJECT

public:
    static constexpr int defaultScriptWait = 60000;

    enum class Outcome {
        // Every package is in place and the run is complete.
        Installed,
        // A package failed; the packages before it stay installed until rollBack().
        PackageFailed,
        // Every package of the run was taken back: the installation is exactly as before.
        TakenBack,
        // Something could not be put back; unrestored() names it, and the run's record stays.
        NotTakenBack,
        // Every package is in place, but the run could not be recorded as complete: whether its
        // commit reached the disk cannot be known, or the record of installed updates could
        // not be written. The run is left as it stands, and the next start completes it (or,
        // without a commit, takes it back).
        Undecided
    };

    // Why the installation failed.
    struct Failure
    {
        // The name of the update whose package failed, and how the user knows it.
        QString packageName;
        QString packageTitle;
        // What went wrong, as the package reported it; empty when the run's record of a
        // complete installation could not be written.
        QString message;
        // The system's error text of an unpacked file that could not be created, else empty.
        QString fileError;
        // The package could not be set up: an "app" update without its installation directory.
        bool setUpFailed = false;
    };

    // The packages' archives are read through the descriptors, one for each update, which stay
    // the caller's; "-root" of the command line names the messenger's installation; the fix-up
    // script and the publisher's key are in scriptDir; the user's plug-in directory is found
    // through the user's locations. The updates must outlive the run.
    InstallationRun(const QVector<Update *> &packagedUpdates, const QList<int> &archives,
                    const QStringList &commandLine, const QString &scriptDir,
                    const UserLocations &locations);
    ~InstallationRun() override;

    // The installations a run with this command line may change: the messenger's (after
    // "-root"), when given, and the user's plug-in directory.
    static QStringList targetRoots(const QStringList &commandLine, const UserLocations &locations);
    // Where the updates of each type install for such a run, for the verifier.
    static QList<UpdateVerifier::Target> verifierTargets(const QStringList &commandLine,
                                                         const UserLocations &locations);

    // How long the fix-up script may run, in milliseconds, before it is stopped.
    void setScriptWait(int milliseconds) { scriptWait = milliseconds; }
    // The calls through which the run changes the disk; the real ones unless a test says else.
    void setFileSystem(JournalFileSystem &fileSystem) { files = &fileSystem; }

    // Installs every package in list order; Installed, PackageFailed with failure() set, or
    // Undecided. With the verifier active, the commit records the installed updates' signed
    // timestamps in their installations' records.
    Outcome install(const UpdateVerifier &verifier);
    // After Installed: removes what the run kept to take itself back (staging areas, backups,
    // the journal). Apart from install() so that the user learns the outcome first; until it
    // is done, the next start does it.
    void tidyUp();
    // After PackageFailed: takes back every package of the run, last first. TakenBack, or
    // NotTakenBack with unrestored() set.
    Outcome rollBack();

    const Failure &failure() const { return failed; }
    // The installation paths that a rollback could not put back.
    const QStringList &unrestored() const { return notRestored; }
    // The heading and the unpacked files of every package installed, or the failure notice.
    const QString &log() const { return runLog; }

signals:
    // The step under way: a package's name, or the rollback.
    void stepStarted(const QString &name);
    // Every archive is unpacked: install() reads them no more.
    void archivesUnpacked();
    // Percentage 0 to 100 of the packages installed, or of the rollback.
    void progress(int percent);

private:
    Outcome fail(const Failure &failure);
    QString journalRoot() const;
    void runFixUpScript(const QString &directory);

    QVector<Update *> updates;
    QList<int> archiveDescriptors;
    QStringList arguments;
    QString applicationDir;
    UserLocations userLocations;
    int scriptWait = defaultScriptWait;
    // Whether the run was completed, and waits for tidyUp().
    bool completed = false;
    JournalFileSystem *files = &JournalFileSystem::posix();
    // Every change of the run is recorded here before it takes effect: a crash at any moment
    // is taken back at the next start. It lives in the state of the messenger's installation
    // when the run changes it, else in the state of the plug-in directory.
    std::unique_ptr<InstallJournal> journal;
    // Kept to the end of the run: each package takes back its own steps of the journal.
    std::vector<std::unique_ptr<WiroUpdatePackage>> packages;
    Failure failed;
    QStringList notRestored;
    QString runLog;
};
