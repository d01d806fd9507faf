#pragma once

#include "package/InstallJournal.h"

#include <QList>
#include <QString>
#include <QStringList>

class InstallationLock;

// At the start of the updater, before anything else: every interrupted run that changed the
// installations at hand is taken back, or completed when it had been committed. Journals are
// found in the state directories of the installations, and in the user's data location where
// earlier versions kept them; every installation a journal names is locked before its run is
// recovered.
class InstallationRecovery
{
public:
    struct Report
    {
        QString journal;
        InstallJournal::Recovery outcome;
        // Why it failed.
        QString problem;
        // Roots that were gone, and where the journal that named them was set aside.
        QStringList vanishedRoots;
        QString setAsidePath;
    };

    explicit InstallationRecovery(InstallationLock &installationLock,
                                  JournalFileSystem &fileSystem = JournalFileSystem::posix());

    // Runs the fix-up script of a completed run.
    void setFixUp(InstallJournal::FixUp fixUp) { runFixUp = std::move(fixUp); }

    // Recovers the journals of these installations, which the lock holds, and the journal at
    // legacyJournal. False when a journal could not be recovered, or an installation it names
    // is held by another run (heldElsewhere()): the updater must not go on.
    bool recover(const QStringList &roots, const QString &legacyJournal);
    bool heldElsewhere() const { return blocked; }
    // What was found and done, one report per journal.
    const QList<Report> &reports() const { return done; }

private:
    InstallationLock &lock;
    JournalFileSystem &files;
    InstallJournal::FixUp runFixUp;
    QList<Report> done;
    bool blocked = false;
};
