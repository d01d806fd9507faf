/*
 * Stands up a fake messenger in a temporary directory. setMessengerScript writes an executable
 * script whose first line records its arguments in messenger-args, which messengerArguments reads
 * back. setMessengerOutput builds on it with a script that replays two stored files.
 */
#include "TestInstallation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

TestInstallation::TestInstallation() = default;

void TestInstallation::setMessengerOutput(const QByteArray &standardOutput,
                                          const QByteArray &standardError)
{
    writeFile(QStringLiteral("messenger-stdout"), standardOutput);
    writeFile(QStringLiteral("messenger-stderr"), standardError);
    // The script finds its data files beside itself through dirname of $0, whatever the caller's
    // working directory.
    setMessengerScript("here=$(dirname \"$0\")\n"
                       "cat \"$here/messenger-stdout\"\n"
                       "cat \"$here/messenger-stderr\" >&2\n");
}

void TestInstallation::setMessengerScript(const QByteArray &body)
{
    const QString messenger = filePath(QStringLiteral("wiro"));
    writeFile(QStringLiteral("wiro"),
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/messenger-args\"\n" +
                  body);
    QFile::setPermissions(messenger, QFile::permissions(messenger) | QFile::ExeOwner);
}

QByteArray TestInstallation::messengerArguments() const
{
    QFile arguments(filePath(QStringLiteral("messenger-args")));
    // Empty when the script never ran. A run without arguments still leaves one newline, because
    // printf prints its format once.
    return arguments.open(QIODevice::ReadOnly) ? arguments.readAll() : QByteArray();
}

void TestInstallation::writeFile(const QString &relative, const QByteArray &content) const
{
    const QString target = filePath(relative);
    QDir().mkpath(QFileInfo(target).path());
    QFile file(target);
    // A short write counts as failure. qFatal ends the whole test process, not only the current
    // test.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(content) != content.size())
        qFatal("cannot write test file %s", qPrintable(target));
}
