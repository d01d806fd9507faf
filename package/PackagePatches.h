#pragma once

#include "formats/ConfinedDirectory.h"
#include "package/JournalFileSystem.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QList>
#include <QString>

#include <sys/types.h>

#include <functional>

class QXmlStreamReader;

// The patched files of a delta package: what its manifest names, whether the installation holds
// the file each patch was made for, and the building of each new file in the staging area from
// the installed file and its patch, checked against the result the manifest names.
class PackagePatches
{
public:
    // A file that the package makes from the installed file and a patch, with the SHA-256 (in
    // lower-case hexadecimal) of the file the patch applies to and of the result.
    struct File
    {
        QString relative;
        QByteArray baseSha256;
        QByteArray resultSha256;
    };

    // Where the new files are staged, and how.
    struct Staging
    {
        const ConfinedDirectory &extraction;
        JournalFileSystem &files;
        // Each new file's mode, and whether it must be set after the file is made (the umask
        // would clip it).
        mode_t mode;
        bool setModeAfterwards;
        // Makes a directory below the extraction directory, and those above it.
        std::function<void(const QString &directory)> makeDirectory;
    };

    // The patched files that the manifest names; a name that the planning refuses is left to
    // it, with its message.
    static QList<File> fromManifest(QXmlStreamReader &manifest);
    // Whether the installation holds, byte for byte, the file that each patch was made for.
    static bool basesStand(const QList<File> &files, const ConfinedDirectory &installation);

    // Makes the new file in the staging area from the installed file and its patch, carried in
    // the extraction directory. False, with errorString() set, when the installed file is not
    // the patch's base, the patch is damaged, or the result is not the one the manifest names.
    bool apply(const File &file, const ConfinedDirectory &installation, const Staging &staging);
    const QString &errorString() const { return error; }

private:
    // Opens and maps the installed file that a patch applies to; true when it is a regular file
    // with the SHA-256 the patch was made for.
    static bool mapBase(QFile &installed, const QByteArray &sha256, QByteArrayView &bytes);
    bool fail(const QString &message);

    QString error;
};
