#pragma once

#include "tests/support/ScriptedUpdateServer.h"
#include "tests/support/TestInstallation.h"

#include <QByteArray>

#include <memory>

class WiroUpdaterEngine;

// Engines that have checked for updates, through the real check, against an update server that
// offers what the test says. Packages are to be fetched from the given HTTP port.
class OfferedUpdates
{
public:
    explicit OfferedUpdates(quint16 httpPort);

    // An engine whose check found these "request" elements on offer; null if the check failed.
    std::unique_ptr<WiroUpdaterEngine> engine(const QByteArray &requests);

    // A "request" element offering a package of the project "wiro".
    static QByteArray request(const QByteArray &name, const QByteArray &link,
                              const QByteArray &type = "app");

    TestInstallation &installation() { return messenger; }

private:
    quint16 packagePort;
    TestInstallation messenger;
    ScriptedUpdateServer server;
};
