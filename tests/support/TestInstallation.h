#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A messenger installation in a temporary directory: the directory the updater looks in for
// the messenger "wiro", whose update-query output the test decides.
class TestInstallation
{
public:
    TestInstallation();

    QString path() const { return dir.path(); }
    QString filePath(const QString &relative) const { return dir.filePath(relative); }

    // Makes "wiro" print exactly these bytes, first on standard output, then on standard error.
    void setMessengerOutput(const QByteArray &standardOutput,
                            const QByteArray &standardError = QByteArray());
    // Makes "wiro" run this shell script body instead.
    void setMessengerScript(const QByteArray &body);
    // The arguments the messenger was last run with, one per line.
    QByteArray messengerArguments() const;

    // Writes a file below the installation, creating its directories.
    void writeFile(const QString &relative, const QByteArray &content) const;

private:
    QTemporaryDir dir;
};
