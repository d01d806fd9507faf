#pragma once

#include <QString>

// The places that belong to the user who runs the updater: the home directory (which holds the
// plug-in directory), the data location (records kept for this user), and the temporary
// location (below which packages are downloaded). Handed to whatever needs them, so that a test
// gives them directly instead of through the environment.
class UserLocations
{
public:
    // The locations that Qt reads from the environment (HOME, XDG_DATA_HOME, TMPDIR). The
    // temporary location is empty when the system has none that exists.
    static UserLocations fromEnvironment();
    // The three given directories as they are.
    static UserLocations at(const QString &home, const QString &data, const QString &temporary);

    const QString &home() const { return homeDir; }
    const QString &data() const { return dataDir; }
    const QString &temporary() const { return temporaryDir; }

private:
    QString homeDir;
    QString dataDir;
    QString temporaryDir;
};
