#pragma once

#include "formats/ConfinedDirectory.h"
#include "package/StagingArea.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QList>
#include <QString>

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

    // The patched files that the manifest names; a name that the planning refuses is left to
    // it, with its message.
    static QList<File> fromManifest(QXmlStreamReader &manifest);
    // Whether the installation holds, byte for byte, the file that each patch was made for.
    static bool basesStand(const QList<File> &files, const ConfinedDirectory &installation);

    // Makes the new file in the staging area from the installed file and its patch, unpacked
    // there. False, with errorString() set, when the installed file is not the patch's base,
    // the patch is damaged, or the result is not the one the manifest names.
    bool apply(const File &file, const ConfinedDirectory &installation, StagingArea &staging);
    const QString &errorString() const { return error; }

private:
    // Opens and maps the installed file that a patch applies to; true when it is a regular file
    // with the SHA-256 the patch was made for.
    static bool mapBase(QFile &installed, const QByteArray &sha256, QByteArrayView &bytes);
    bool fail(const QString &message);

    QString error;
};
