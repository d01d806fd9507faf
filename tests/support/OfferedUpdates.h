#pragma once

#include "tests/support/TestEnvironment.h"
#include "tests/support/TestInstallation.h"

#include <QByteArray>
#include <QString>

#include <memory>

class WiroUpdaterEngine;

// Engines that have checked for updates, through the real check, against the test
// environment's update server offering what the test says; their packages are fetched from the
// environment's HTTP server.
class OfferedUpdates
{
public:
    explicit OfferedUpdates(TestEnvironment &testEnvironment);

    // An engine whose check found these "request" elements on offer; null if the check failed.
    std::unique_ptr<WiroUpdaterEngine> engine(const QByteArray &requests);

    // How long a download and installation took, from the start of the download.
    struct RunTimes
    {
        qint64 downloadMs = 0;
        qint64 wholeMs = 0;
    };
    // Downloads the engine's packages and installs them, in an event loop; false, with the
    // engine's message in problem, when either failed.
    static bool downloadAndInstall(WiroUpdaterEngine &engine, RunTimes &times, QString &problem);

    // A "request" element offering a package of the project "wiro".
    static QByteArray request(const QByteArray &name, const QByteArray &link,
                              const QByteArray &type = "app");

    TestInstallation &installation() { return messenger; }

private:
    TestEnvironment &environment;
    TestInstallation messenger;
};
