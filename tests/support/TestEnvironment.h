#pragma once

#include "catalogue/UserLocations.h"
#include "tests/support/ScriptedUpdateServer.h"
#include "tests/support/TestHttpServer.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QTemporaryDir>

// The world of a test that runs the updater, or a part of it: a home, a data and a temporary
// location of its own in a temporary directory, an update server and an HTTP server on
// loopback, and the environment pointing at all of them (for the updater started as a program,
// and for the code that reads the environment). Everything it changed in the environment is set
// back when it goes.
class TestEnvironment
{
public:
    TestEnvironment();
    ~TestEnvironment();
    TestEnvironment(const TestEnvironment &) = delete;
    TestEnvironment &operator=(const TestEnvironment &) = delete;

    // A path in the test's temporary directory.
    QString path(const QString &relative) const { return scratch.filePath(relative); }
    QString home() const { return path(QStringLiteral("home")); }
    QString data() const { return path(QStringLiteral("data")); }
    QString temporary() const { return path(QStringLiteral("tmp")); }
    UserLocations locations() const { return UserLocations::at(home(), data(), temporary()); }

    ScriptedUpdateServer &server() { return updateServer; }
    TestHttpServer &http() { return httpServer; }

    // Sets a variable for the rest of the test; it is set back when the environment goes.
    void set(const char *name, const QByteArray &value);

private:
    QTemporaryDir scratch;
    // Each variable changed, with whether it was set and its former value, first change first.
    QList<QPair<QByteArray, QPair<bool, QByteArray>>> former;
    ScriptedUpdateServer updateServer;
    TestHttpServer httpServer;
};
