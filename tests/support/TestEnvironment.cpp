/*
 * Creates the home, data and temporary directories inside the scratch directory and points the
 * environment at them and at both loopback servers. The destructor undoes each change in reverse
 * order.
 */
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>

#include <algorithm>

TestEnvironment::TestEnvironment()
{
    // The directories exist before the variables naming them are set.
    for (const QString &location : {home(), data(), temporary()})
        QDir().mkpath(location);
    set("HOME", QFile::encodeName(home()));
    set("XDG_DATA_HOME", QFile::encodeName(data()));
    set("TMPDIR", QFile::encodeName(temporary()));
    set("WIRO_UPDATE_SERVER", updateServer.address());
    set("WIRO_UPDATE_HTTP_PORT", QByteArray::number(httpServer.port()));
}

TestEnvironment::~TestEnvironment()
{
    // Undone last change first, so a variable set twice ends with the value it had before its
    // first set.
    std::for_each(former.rbegin(), former.rend(), [](const auto &variable) {
        if (variable.second.first)
            qputenv(variable.first.constData(), variable.second.second);
        else
            qunsetenv(variable.first.constData());
    });
}

void TestEnvironment::set(const char *name, const QByteArray &value)
{
    // Whether the variable was set is saved too, so one that was unset is unset again rather than
    // set empty.
    former.append({name, {qEnvironmentVariableIsSet(name), qgetenv(name)}});
    qputenv(name, value);
}
