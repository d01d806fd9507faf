#include "UserLocations.h"

#include <QDir>
#include <QStandardPaths>

UserLocations UserLocations::fromEnvironment()
{
    return at(QDir::homePath(),
              QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation),
              QStandardPaths::writableLocation(QStandardPaths::TempLocation));
}

UserLocations UserLocations::at(const QString &home, const QString &data, const QString &temporary)
{
    UserLocations locations;
    locations.homeDir = home;
    locations.dataDir = data;
    locations.temporaryDir = temporary;
    return locations;
}
