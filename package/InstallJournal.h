#pragma once

#include "package/JournalFileSystem.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <functional>

// The durable record of an installation run, and the undo of its steps. Every change to an
// installation goes through here: the journal names each target root and the run's staging
// area inside it before the first change, and records each step before it takes effect. A
// step is a rename or a hard link on the target's own file system, so that taking it back is a
// rename or an unlink: it needs no free space and copies no byte. Undo inspects what stands on
// disk, so it is right whether a recorded step took effect or not, and may be repeated; it
// never puts a backup over anything but the run's own file.
//
// The journal lives in the state directory of the installation the run changes (see
// InstallationState). A start of the updater that finds one takes the run back (or, once the run
// was committed, completes it) before anything else. Every change to the disk goes through the
// journal's JournalFileSystem, flushed before whatever depends on it.
class InstallJournal
{
public:
    struct Step
    {
        enum Kind { MakeDirectory, MoveAside, Place };
        Kind kind = MakeDirectory;
        // Index of the target root; -1 makes relative an absolute path (a root's own parents,
        // in journals of earlier versions).
        int root = -1;
        QString relative;
        // MoveAside: the backup's name in the staging area. Place: the staged file, which is
        // the placed file under another name: undo removes only what the run put there.
        QString staged;
        // Place: the staged file's inode, for a staged file that is gone. The device is
        // recorded too, but not relied on: it can change when the system starts anew.
        dev_t device = 0;
        ino_t inode = 0;
    };

    // What the commit records for the run's completion: the signed timestamps for each root's
    // record of installed updates, and the directory whose fix-up script runs once.
    struct Completion
    {
        struct Record
        {
            int root;
            QString component;
            unsigned int timestamp;
        };
        QList<Record> records;
        // The record of the trusted keys of each root.
        QMap<int, QByteArray> trust;
        QString fixUpDirectory;
    };

    enum class Commit {
        Committed,
        // The commit did not reach the disk: the run may be taken back.
        NotCommitted,
        // Whether the commit reached the disk cannot be known: the run must be left as it is,
        // for the recovery at the next start.
        Undecided
    };

    enum class Recovery { NothingToDo, TakenBack, Completed, Failed };

    // Runs the fix-up script of the directory of a completed run.
    using FixUp = std::function<void(const QString &directory)>;

    // The first path segment of a staging area inside a root: never part of an installation.
    static bool isStagingName(const QString &segment);

    explicit InstallJournal(const QString &path,
                            JournalFileSystem &fileSystem = JournalFileSystem::posix());
    ~InstallJournal();
    InstallJournal(const InstallJournal &) = delete;
    InstallJournal &operator=(const InstallJournal &) = delete;

    const QString &path() const { return journalPath; }
    JournalFileSystem &fileSystem() const { return files; }
    // What went wrong last: why a root could not be recorded, or why recovery failed.
    const QString &errorString() const { return error; }

    // Index of root, recording it with a fresh staging area inside it the first time; the
    // journal file itself is created then, and a root that does not exist yet is made. -1 when
    // the journal cannot be written or an earlier, interrupted run's journal still stands.
    int root(const QString &rootPath);
    const QString &rootPath(int root) const { return roots.at(root).path; }
    // A fresh directory in the root's staging area for a package's unpacked files.
    QString newStagingDirectory(int root);
    // Flushes what was written in the root's staging area to disk.
    bool syncStaging(int root) const;

    // Records the steps durably, then carries them out in order and flushes the directories
    // they changed. False at the first step that fails, or when a flush fails (with the last
    // step), or with a default step when the journal cannot be written; the steps before it
    // stand, and undo takes them back.
    bool carryOut(const QList<Step> &newSteps, Step &failed);
    qsizetype stepCount() const { return steps.size(); }
    // The installation path that the step changes.
    QString targetPath(const Step &step) const;

    // Takes back the steps from this index on, last first; returns the paths that could not be
    // put back. The journal stays until finish().
    QStringList undo(qsizetype from = 0);
    // Records that every target is in its new state, with what completes the run: from now on,
    // recovery completes the run.
    Commit commit(const Completion &completion);
    // Completes a committed run: writes the records of installed updates and runs the fix-up
    // script once. False when a record could not be written; the next start completes the run.
    // The journal stays until finish(): should the updater end before, the next start
    // completes the run again (without the fix-up script) and finishes it.
    bool complete(const FixUp &fixUp);
    // Removes the staging areas, the backups and the journal.
    void finish();

    // Reads the journal at this object's path. False, with errorString set, when it cannot be
    // understood. A journal that holds no more than a beginning of its first line was cut off
    // before its run changed anything: it is removed, and nothing is left to do.
    bool load();
    // Whether load() found a journal with anything to recover.
    bool isLoaded() const { return loaded; }
    // The roots the loaded journal names, to be locked before recovery.
    QStringList rootPaths() const;

    // At the start of the updater, after load(): takes back (or completes) the run of the
    // journal. Failed, with errorString set, when a backup is missing or something stands where
    // a backup must go back; then nothing is changed and the journal stays for the user or
    // support. Roots that are gone (moved or deleted since) are left alone; the journal is then
    // set aside rather than removed (setAsidePath()).
    Recovery recover(const FixUp &fixUp);
    // The roots that recover() found gone, and where it put the journal naming them.
    const QStringList &vanishedRoots() const { return vanished; }
    const QString &setAsidePath() const { return setAside; }

private:
    struct Root
    {
        QString path;
        QString staging;
        int directories = 0;
    };

    bool create();
    bool append(const QByteArray &records);
    bool sync(const QString &directory) const;
    bool makeDirectories(const QString &path);
    QString backupPath(const Step &step) const;
    // Whether what stands at target is the file that the Place step put there.
    bool isFileOf(const Step &place, const QString &target) const;
    bool isPlacedByTheRun(const Step &aside, const QString &target) const;
    // A backup goes back only where nothing stands, or the run's own file: whatever else stands
    // there came after the run and is kept. Rollback, recovery and its pre-check all ask this.
    bool backupMayReturn(const Step &aside, const QString &target) const;
    void undoStep(const Step &step, QStringList &unrestored) const;
    QStringList missingBackups(qsizetype from = 0) const;
    QStringList unrecoverable() const;
    bool replaceStateFile(const QString &path, const QByteArray &content);
    bool writeRecords();
    bool removeTree(const QString &path) const;
    void putAside();

    QString journalPath;
    JournalFileSystem &files;
    QString error;
    int descriptor = -1;
    qint64 journalSize = 0;
    bool ownsFile = false;
    bool loaded = false;
    QList<Root> roots;
    QList<Step> steps;
    int backups = 0;
    bool committed = false;
    bool fixedUp = false;
    Completion completion;
    // Roots (and their parents) that an earlier version's run made and undo took back,
    // deepest first: removed with the staging areas they hold.
    QStringList madeRoots;
    QStringList vanished;
    QString setAside;
};
