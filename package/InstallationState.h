#pragma once

#include <QString>

// Where an installation keeps the state that protects it, in a hidden directory of its own that
// every user of the installation and every later run finds: the journal of a run in progress,
// the record of the updates installed, and the lock that lets one run at a time change it.
// The directory is never part of the installation: no package may install into it.
class InstallationState
{
public:
    static QString directory(const QString &root);
    static QString journalPath(const QString &root);
    static QString recordPath(const QString &root);
    static QString trustPath(const QString &root);
    static QString lockPath(const QString &root);
    // Whether the first segment of an installation path names the state directory.
    static bool isStateName(const QString &segment);
    // The journal and the record that earlier versions kept in the user's data location.
    static QString legacyJournalPath(const QString &dataLocation);
    static QString legacyRecordPath(const QString &dataLocation);
};
