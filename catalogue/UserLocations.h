#pragma once

#include <QString>

// The places that belong to the user who runs the updater: the home directory (which holds the
// plug-in directory), the data location (records kept for this user), the temporary location
// (below which packages are downloaded) and a private location of the user's own (the runtime
// directory, else the cache) where packages go when the temporary location is not safe. Handed
// to whatever needs them, so that a test gives them directly instead of through the
// environment.
class UserLocations
{
public:
    // The locations that Qt reads from the environment (HOME, XDG_DATA_HOME, TMPDIR,
    // XDG_RUNTIME_DIR, XDG_CACHE_HOME). The temporary location is empty when the system has
    // none that exists.
    static UserLocations fromEnvironment();
    // The given directories as they are; the private location is "private" in data when not
    // given.
    static UserLocations at(const QString &home, const QString &data, const QString &temporary,
                            const QString &privateLocation = QString());

    const QString &home() const { return homeDir; }
    const QString &data() const { return dataDir; }
    const QString &temporary() const { return temporaryDir; }
    const QString &privateLocation() const { return privateDir; }

private:
    QString homeDir;
    QString dataDir;
    QString temporaryDir;
    QString privateDir;
};
