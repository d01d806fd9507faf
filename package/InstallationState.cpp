/*
 * Builds every state path by plain concatenation onto the root, so a root with a trailing slash
 * yields a double slash. Nothing here checks or makes a directory.
 */
#include "InstallationState.h"

namespace {

const QString stateDirectoryName = QStringLiteral(".wiro-updater");

} // namespace

QString InstallationState::directory(const QString &root)
{
    return root + u'/' + stateDirectoryName;
}

QString InstallationState::journalPath(const QString &root)
{
    return directory(root) + QStringLiteral("/install-journal");
}

QString InstallationState::recordPath(const QString &root)
{
    return directory(root) + QStringLiteral("/installed-updates.json");
}

QString InstallationState::trustPath(const QString &root)
{
    return directory(root) + QStringLiteral("/trusted-keys");
}

QString InstallationState::lockPath(const QString &root)
{
    return directory(root) + QStringLiteral("/lock");
}

// Exact, case-sensitive comparison with the hidden directory's name.
bool InstallationState::isStateName(const QString &segment)
{
    return segment == stateDirectoryName;
}

QString InstallationState::legacyJournalPath(const QString &dataLocation)
{
    // Legacy state lives in a plain subdirectory of the data location, not in the hidden state
    // directory.
    return dataLocation + QStringLiteral("/wiro-updater/install-journal");
}

QString InstallationState::legacyRecordPath(const QString &dataLocation)
{
    return dataLocation + QStringLiteral("/wiro-updater/installed-updates.json");
}
