#pragma once

#include "server/ReleaseServer.h"

#include <QTemporaryDir>

// A release directory for the release server's fuzz targets: one component with its package,
// a link to it, a link leading out of the directory and a sibling directory beside it. Made once
// per process.
class ReleaseFixture
{
public:
    static const ReleaseFixture &instance();

    const ReleaseServer &server() const { return releaseServer; }
    const QString &canonicalReleaseDir() const { return canonicalDir; }

private:
    ReleaseFixture();

    QTemporaryDir root;
    QString canonicalDir;
    ReleaseServer releaseServer;
};
