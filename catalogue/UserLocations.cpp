/*
 * Gathers the user's directories into a value object. fromEnvironment reads them from the
 * environment and Qt and passes them to at, which fills the fields and supplies a default private
 * location.
 */
#include "UserLocations.h"

#include <QDir>
#include <QStandardPaths>

UserLocations UserLocations::fromEnvironment()
{
    // The runtime directory is read here rather than through Qt, which warns when it is unset.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // The private location is the runtime directory, else the generic cache location, with
    // "/wiro-updater" appended, so it is never empty here and the default in at never applies.
    return at(
        QDir::homePath(), QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation),
        QStandardPaths::writableLocation(QStandardPaths::TempLocation),
        (runtime.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
                           : runtime) +
            QStringLiteral("/wiro-updater"));
}

UserLocations UserLocations::at(const QString &home, const QString &data, const QString &temporary,
                                const QString &privateLocation)
{
    UserLocations locations;
    locations.homeDir = home;
    locations.dataDir = data;
    locations.temporaryDir = temporary;
    locations.privateDir =
        privateLocation.isEmpty() ? data + QStringLiteral("/private") : privateLocation;
    return locations;
}
