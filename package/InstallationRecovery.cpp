/*
 * Gathers the journal paths of the given roots plus the legacy journal. For each journal that
 * exists, it loads it, locks every installation the journal names that still exists, and lets the
 * journal recover its run, keeping one Report for each journal it handles. Work stops at the first
 * journal that cannot be read, locked or recovered, and the journals after it are left untouched.
 */
#include "InstallationRecovery.h"

#include "package/InstallationLock.h"
#include "package/InstallationState.h"

#include <QFileInfo>

InstallationRecovery::InstallationRecovery(InstallationLock &installationLock,
                                           JournalFileSystem &fileSystem)
    : lock(installationLock), files(fileSystem)
{
}

bool InstallationRecovery::recover(const QStringList &roots, const QString &legacyJournal)
{
    done.clear();
    blocked = false;
    QStringList candidates;
    for (const QString &root : roots)
        candidates << InstallationState::journalPath(root);
    candidates << legacyJournal;
    // An empty legacy path is skipped below. Duplicates, such as a legacy path equal to a root's
    // journal, are recovered once.
    candidates.removeDuplicates();

    for (const QString &path : std::as_const(candidates)) {
        const QFileInfo found(path);
        // A dangling symbolic link is still handed to load(), which judges it.
        if (path.isEmpty() || (!found.exists() && !found.isSymLink()))
            continue;
        InstallJournal journal(path, files);
        Report report{path, InstallJournal::Recovery::Failed, QString(), {}, QString()};
        if (!journal.load()) {
            report.problem = journal.errorString();
            done << report;
            return false;
        }
        if (!journal.isLoaded())
            continue; // cut off before its run changed anything, and removed
        const QStringList named = journal.rootPaths();
        for (const QString &root : named) {
            // Roots that are no longer directories are not locked, and the journal's recover()
            // leaves them alone. A root the lock holds already succeeds at once.
            if (QFileInfo(root).isDir() && !lock.lock(root)) {
                blocked = lock.isHeldElsewhere();
                report.problem = lock.errorString();
                done << report;
                return false;
            }
        }
        report.outcome = journal.recover(runFixUp);
        report.problem = journal.errorString();
        report.vanishedRoots = journal.vanishedRoots();
        report.setAsidePath = journal.setAsidePath();
        done << report;
        if (report.outcome == InstallJournal::Recovery::Failed)
            return false;
    }
    return true;
}
