/*
 * Reads the patched files that a delta package's manifest names and builds each new file in the
 * staging area from the installed file and its patch. fromManifest collects names and hashes.
 * basesStand and mapBase check, by mapping and hashing, that each installed file is a regular file
 * with the base hash. apply repeats that check, maps the patch unpacked below the patch directory,
 * streams the patched bytes into a new staged file while hashing them, and compares the result
 * with the manifest's hash. A failure is kept for errorString().
 */
#include "PackagePatches.h"

#include "catalogue/translated.h"
#include "formats/EntryName.h"
#include "formats/PatchFormat.h"
#include "formats/Sha256.h"
#include "package/FilePatch.h"

#include <QDir>
#include <QFileInfo>
#include <QXmlStreamReader>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

QList<PackagePatches::File> PackagePatches::fromManifest(QXmlStreamReader &manifest)
{
    QList<File> patched;
    while (!manifest.atEnd()) {
        // Only start elements named file whose action is patch, in any letter case, are taken;
        // every other element is stepped over.
        if (manifest.readNext() != QXmlStreamReader::StartElement ||
            manifest.name() != QStringLiteral("file"))
            continue;
        const QXmlStreamAttributes attributes = manifest.attributes();
        if (attributes.value(QStringLiteral("action")).toString().toLower() !=
            QStringLiteral("patch"))
            continue;
        // The name is rebuilt from path and name, with leading slashes dropped and doubled ones
        // collapsed by cleanPath: path "/bin/" and name "x" join to "/bin//x", which becomes
        // "bin/x".
        QString joined = attributes.value(QStringLiteral("path")).toString() + u'/' +
                         attributes.value(QStringLiteral("name")).toString();
        while (joined.startsWith(u'/'))
            joined.remove(0, 1);
        // A name that EntryName refuses is skipped here. Hashes are lowered so that they compare
        // with the lower-case hexadecimal that File records.
        if (EntryName::isSafe(joined))
            patched.append({QDir::cleanPath(joined),
                            attributes.value(QStringLiteral("base")).toLatin1().toLower(),
                            attributes.value(QStringLiteral("result")).toLatin1().toLower()});
    }
    return patched;
}

bool PackagePatches::mapBase(QFile &installed, const QByteArray &sha256, QByteArrayView &bytes)
{
    struct stat status
    {
    };
    const QString path = installed.fileName();
    // lstat does not follow a link, so a link standing in the file's place fails S_ISREG and is
    // refused as a base.
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &status) != 0 ||
        !S_ISREG(status.st_mode) || !installed.open(QIODevice::ReadOnly))
        return false;
    // An empty file is not mapped: its view is empty, and its hash is that of no bytes.
    const uchar *mapped = installed.size() > 0 ? installed.map(0, installed.size()) : nullptr;
    if (installed.size() > 0 && !mapped)
        return false;
    bytes = QByteArrayView(reinterpret_cast<const char *>(mapped), mapped ? installed.size() : 0);
    return Sha256::hexOf(bytes) == sha256;
}

bool PackagePatches::basesStand(const QList<File> &files, const ConfinedDirectory &installation)
{
    return std::all_of(files.cbegin(), files.cend(), [&installation](const File &file) {
        QFile base(installation.resolve(file.relative));
        QByteArrayView bytes;
        return mapBase(base, file.baseSha256, bytes);
    });
}

bool PackagePatches::apply(const File &file, const ConfinedDirectory &installation,
                           StagingArea &staging)
{
    // The installed file must be the one the patch was made for, byte for byte.
    QFile base(installation.resolve(file.relative));
    QByteArrayView former;
    if (!mapBase(base, file.baseSha256, former))
        return fail(translated("translation",
                               "The installed file %1 is not the one this update was made for.")
                        .arg(file.relative));
    QFile patch(
        staging.directory().resolve(QLatin1String(PatchFormat::directory) + u'/' + file.relative));
    const uchar *patchBytes =
        patch.open(QIODevice::ReadOnly) && patch.size() > 0 ? patch.map(0, patch.size()) : nullptr;
    const QString target = staging.directory().resolve(file.relative);
    if (!patchBytes || target.isEmpty())
        return fail(translated("translation", "Cannot read file from archive!"));

    staging.makeDirectories(QFileInfo(target).path());
    const int descriptor = staging.createFile(QFile::encodeName(target));
    if (descriptor < 0)
        return fail(translated("translation", "Cannot create file %1 (%2)")
                        .arg(file.relative, QString::fromLocal8Bit(std::strerror(errno))));
    Sha256 result;
    // Each piece the patch produces is hashed before it is written, so the result is checked
    // without reading the staged file back.
    const Problem problem = FilePatch::apply(
        former, QByteArrayView(reinterpret_cast<const char *>(patchBytes), patch.size()),
        [&](const char *data, qsizetype size) {
            result.add(data, size);
            return staging.fileSystem().writeAll(descriptor, QByteArray::fromRawData(data, size));
        });
    // The mode is set while the descriptor is still open. The descriptor is closed before the
    // patch's problem is looked at, so it is closed on every path past createFile.
    const bool moded = staging.keepMode(descriptor);
    staging.fileSystem().writeBackAndClose({descriptor});
    if (problem)
        return fail(translated("translation", "Cannot extract update file (%1)!")
                        .arg(problem.description()));
    // A result whose hash differs from the manifest's, or a mode that could not be kept, is
    // reported as a read error of the archive.
    if (result.hex() != file.resultSha256 || !moded)
        return fail(translated("translation", "Cannot read file from archive!"));
    return true;
}

bool PackagePatches::fail(const QString &message)
{
    error = message;
    return false;
}
