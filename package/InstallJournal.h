#pragma once

#include "catalogue/UserLocations.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

// The durable record of an installation run, and the undo of its steps. Every change to an
// installation goes through here: the journal names each target root and the run's staging
// area inside it before the first change, and records each step before it takes effect. A
// step is a rename or a hard link on the target's own file system, so that taking it back is a
// rename or an unlink: it needs no free space and copies no byte. Undo inspects what stands on
// disk, so it is right whether a recorded step took effect or not, and may be repeated.
//
// The journal lives in the user's data location; a start of the updater that finds one takes
// the run back (or, once the run was committed, completes it) before anything else.
class InstallJournal
{
public:
    struct Step
    {
        enum Kind { MakeDirectory, MoveAside, Place };
        Kind kind = MakeDirectory;
        // Index of the target root; -1 makes relative an absolute path (a root's own parents).
        int root = -1;
        QString relative;
        // MoveAside: the backup's name in the staging area. Place: the staged file.
        QString staged;
        // Place: the staged file's identity, so that undo removes only what the run put there.
        dev_t device = 0;
        ino_t inode = 0;
    };

    enum class Recovery { NothingToDo, TakenBack, Completed, Failed };

    // Where the journal of the user's installation runs is kept: below the data location.
    static QString pathIn(const UserLocations &locations);
    // Whether the journal flushes records, staged files and directories to disk (by default);
    // a fuzz target, which crashes nothing, runs faster without.
    static void setSyncing(bool flushToDisk);
    // The first path segment of a staging area inside a root: never part of an installation.
    static bool isStagingName(const QString &segment);

    explicit InstallJournal(const QString &path);
    ~InstallJournal();
    InstallJournal(const InstallJournal &) = delete;
    InstallJournal &operator=(const InstallJournal &) = delete;

    const QString &path() const { return journalPath; }
    // What went wrong last: why a root could not be recorded, or why recovery failed.
    const QString &errorString() const { return error; }

    // Index of root, recording it with a fresh staging area inside it the first time; the
    // journal file itself is created then. -1 when the journal cannot be written or an earlier,
    // interrupted run's journal still stands.
    int root(const QString &rootPath);
    const QString &rootPath(int root) const { return roots.at(root).path; }
    // A fresh directory in the root's staging area for a package's unpacked files.
    QString newStagingDirectory(int root);
    // Flushes what was written in the root's staging area to disk.
    bool syncStaging(int root) const;

    // Records the steps durably, then carries them out in order. False at the first step that
    // fails (or with a default step when the journal cannot be written); the steps before it
    // stand, and undo takes them back.
    bool carryOut(const QList<Step> &newSteps, Step &failed);
    qsizetype stepCount() const { return steps.size(); }
    // The installation path that the step changes.
    QString targetPath(const Step &step) const;

    // Takes back the steps from this index on, last first; returns the paths that could not be
    // put back. The journal stays until finish().
    QStringList undo(qsizetype from = 0);
    // Records that every target is in its new state: from now on, recovery completes the run.
    bool commit();
    // Removes the staging areas and the journal.
    void finish();

    // At the start of the updater: takes back (or completes) the run of an unfinished journal
    // at this object's path. Failed, with errorString set, when the journal cannot be understood
    // or a backup is missing; then nothing is changed and the journal stays for the user or
    // support.
    Recovery recover();

private:
    struct Root
    {
        QString path;
        QString staging;
        int directories = 0;
    };

    bool append(const QByteArray &records);
    bool load();
    QString backupPath(const Step &step) const;
    void undoStep(const Step &step, QStringList &unrestored) const;
    QStringList missingBackups(qsizetype from = 0) const;

    QString journalPath;
    QString error;
    int descriptor = -1;
    bool ownsFile = false;
    QList<Root> roots;
    QList<Step> steps;
    int backups = 0;
    bool committed = false;
    // Roots (and their parents) that the run made and undo took back, deepest first: removed
    // with the staging areas they hold.
    QStringList madeRoots;
};
