/*
 * Turns a source tree into an update archive through steps that build() runs in a fixed order:
 * collectFiles() gathers and vets the paths, leaveOutUnchanged() compares them with a former tree,
 * makePatches() diffs the changed files, manifest() describes the result and writeArchive() stores
 * it. The steps share the absolute roots set in build(), the changed list and the patch map;
 * leaveOutUnchanged() also appends to the public removals. Each step reports failure through
 * fail(), whose message errorString() returns.
 */
#include "PackageBuilder.h"

#include "formats/EntryName.h"
#include "formats/PatchFormat.h"
#include "formats/Sha256.h"
#include "package/FilePatch.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QXmlStreamWriter>

#include <zip.h>
#include <zlib.h>

#include <algorithm>

namespace {

// Gives the manifest's path attribute: "lib/x/a.so" gives "lib/x", and a file at the root gives an
// empty string.
QString directoryPart(const QString &relativePath)
{
    const qsizetype slash = relativePath.lastIndexOf(u'/');
    return slash < 0 ? QString() : relativePath.left(slash);
}

QString namePart(const QString &relativePath)
{
    return relativePath.mid(relativePath.lastIndexOf(u'/') + 1);
}

// Equal sizes are checked before either file is opened, so files of different lengths are never
// read; a file that cannot be opened counts as different.
bool sameBytes(const QString &one, const QString &other)
{
    QFile first(one);
    QFile second(other);
    if (first.size() != second.size() || !first.open(QIODevice::ReadOnly) ||
        !second.open(QIODevice::ReadOnly))
        return false;
    constexpr qint64 pieceSize = 1024 * 1024;
    for (;;) {
        const QByteArray piece = first.read(pieceSize);
        if (piece != second.read(pieceSize))
            return false;
        if (piece.isEmpty())
            return first.atEnd() && second.atEnd();
    }
}

} // namespace

bool PackageBuilder::build()
{
    error.clear();
    if (type != QStringLiteral("app") && type != QStringLiteral("plugin"))
        return fail(QStringLiteral("unknown type \"%1\": use app or plugin").arg(type));
    if (project.isEmpty() || name.isEmpty())
        return fail(QStringLiteral("a package needs a project and a name"));
    if (!output.endsWith(QStringLiteral(".zip")))
        return fail(QStringLiteral("the archive's name must end with .zip: %1").arg(output));
    if (!QFileInfo(sourceDir).isDir())
        return fail(QStringLiteral("no such directory: %1").arg(sourceDir));
    // Relative paths name the same files from any working directory once made absolute here;
    // walking and reading a relative source would join it to itself.
    sourceRoot = QDir(sourceDir).absolutePath();
    archivePath = QFileInfo(output).absoluteFilePath();

    QStringList files;
    // Cleared so that a repeated build starts afresh; removals is input and is not cleared, and a
    // delta build adds to it.
    changed.clear();
    patched.clear();
    // A patch is made against the former tree's file, so patches without --from are refused before
    // any tree is walked.
    if (patches && previousDir.isEmpty())
        return fail(QStringLiteral("patches need the tree of the previous version (--from)"));
    // Short-circuiting keeps the order: the delta step runs only with a former tree, and
    // makePatches() runs only after that step has filled changed and previousRoot.
    if (!collectFiles(files) || (!previousDir.isEmpty() && !leaveOutUnchanged(files)) ||
        (patches && !makePatches()))
        return false;
    // completeBaseName() drops only the last suffix: "app-1.2.zip" gives "app-1.2.xml", stored at
    // the archive's root.
    const QString manifestEntry = QFileInfo(output).completeBaseName() + QStringLiteral(".xml");
    // Patches are stored as entries below that directory, so a source file there could clash with
    // one of them.
    if (std::any_of(files.cbegin(), files.cend(), [](const QString &file) {
            return file.section(u'/', 0, 0) == QLatin1String(PatchFormat::directory);
        }))
        return fail(QStringLiteral("the source holds %1, which is where a package carries its "
                                   "patches")
                        .arg(QLatin1String(PatchFormat::directory)));
    if (files.contains(manifestEntry))
        return fail(QStringLiteral("the source holds a file named like the manifest: %1")
                        .arg(manifestEntry));
    // Each removal is checked in its cleaned form, the form manifest() writes: "lib/./a.so" is
    // checked and written as "lib/a.so".
    for (const QString &removal : std::as_const(removals)) {
        if (!checkInstallable(QDir::cleanPath(removal), QStringLiteral("path to remove")))
            return false;
    }
    return writeArchive(files, manifest(files), manifestEntry);
}

// Collects every entry below the source except directories, hidden ones included, as relative
// paths; the first link or special file fails the build. Sorting fixes the order of the manifest
// and the archive.
bool PackageBuilder::collectFiles(QStringList &files)
{
    const QDir source(sourceRoot);
    QDirIterator walk(sourceRoot,
                      QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QFileInfo entry(walk.next());
        const QString relative = source.relativeFilePath(entry.filePath());
        // Checked before isDir(), which would take a link to a directory for a directory.
        if (entry.isSymLink())
            return fail(QStringLiteral("symbolic links cannot be packaged: %1").arg(relative));
        // Only files are packaged, so an empty directory is left out.
        if (entry.isDir())
            continue;
        if (!entry.isFile())
            return fail(QStringLiteral("not a regular file: %1").arg(relative));
        if (!checkInstallable(relative, QStringLiteral("file")))
            return false;
        files << relative;
    }
    files.sort();
    return true;
}

// Walks the former tree's files: a path the new tree lacks becomes a removal (added once), equal
// bytes drop the path from files, and other bytes put it in changed. Example: the former tree
// holds a.txt and b.txt, the new one an unchanged a.txt and c.txt; files keeps c.txt and removals
// gains b.txt.
bool PackageBuilder::leaveOutUnchanged(QStringList &files)
{
    if (!QFileInfo(previousDir).isDir())
        return fail(QStringLiteral("no such directory: %1").arg(previousDir));
    previousRoot = QDir(previousDir).absolutePath();
    // The same tree given twice would find every file unchanged and build an empty package.
    if (previousRoot == sourceRoot)
        return fail(QStringLiteral("a delta package needs two trees: %1").arg(previousDir));
    const QDir previous(previousRoot);
    QDirIterator walk(previousRoot, QDir::Files | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
    const QSet<QString> present(files.cbegin(), files.cend());
    QSet<QString> unchanged;
    while (walk.hasNext()) {
        const QFileInfo entry(walk.next());
        const QString relative = previous.relativeFilePath(entry.filePath());
        if (!present.contains(relative)) {
            if (!removals.contains(relative))
                removals << relative;
        } else if (!entry.isSymLink() &&
                   sameBytes(entry.filePath(), QDir(sourceRoot).filePath(relative))) {
            unchanged.insert(relative);
        } else if (!entry.isSymLink()) {
            changed << relative;
        }
    }
    removals.sort();
    files.removeIf([&unchanged](const QString &file) { return unchanged.contains(file); });
    return true;
}

// Keeps the patch for a changed file, with the SHA-256 of its former and current bytes, only when
// the patch is smaller than the deflated file. A file that deflates to 30 KiB goes in whole
// against a 40 KiB patch and is patched with a 5 KiB one.
bool PackageBuilder::makePatches()
{
    for (const QString &file : std::as_const(changed)) {
        QFile base(QDir(previousRoot).filePath(file));
        QFile target(QDir(sourceRoot).filePath(file));
        if (!base.open(QIODevice::ReadOnly) || !target.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read %1").arg(file));
        const QByteArray former = base.readAll();
        const QByteArray current = target.readAll();
        Patch patch{FilePatch::make(former, current), Sha256::hexOf(former),
                    Sha256::hexOf(current)};
        if (patch.bytes.isEmpty())
            return fail(QStringLiteral("cannot make a patch for %1").arg(file));
        // A patch pays where it is smaller than the file would be in the archive.
        uLongf deflated = compressBound(uLong(current.size()));
        QByteArray scratch(qsizetype(deflated), Qt::Uninitialized);
        if (compress2(reinterpret_cast<Bytef *>(scratch.data()), &deflated,
                      reinterpret_cast<const Bytef *>(current.constData()), uLong(current.size()),
                      Z_DEFAULT_COMPRESSION) == Z_OK &&
            qsizetype(deflated) <= patch.bytes.size())
            continue;
        patched.insert(file, patch);
    }
    return true;
}

// Refuses, in this order, an empty or unsafe path, characters beyond Latin-1, a name longer than
// EntryName::longest bytes, and, for files only, a base name that starts with the reserved prefix;
// removals may carry that prefix.
bool PackageBuilder::checkInstallable(const QString &relativePath, const QString &what)
{
    // The installer refuses these, or would not install the file where it stands.
    const bool latin1 = std::all_of(relativePath.cbegin(), relativePath.cend(),
                                    [](QChar c) { return c.unicode() <= 0xff; });
    if (relativePath.isEmpty() || !EntryName::isSafe(relativePath))
        return fail(QStringLiteral("%1 name the installer refuses (a backslash, \"..\" or an "
                                   "absolute path): %2")
                        .arg(what, relativePath));
    if (!latin1)
        return fail(QStringLiteral("%1 name the installer refuses (characters beyond Latin-1, "
                                   "which archive names cannot carry to it): %2")
                        .arg(what, relativePath));
    if (relativePath.toLatin1().size() > EntryName::longest)
        return fail(QStringLiteral("%1 name longer than %2 bytes: %3")
                        .arg(what, QString::number(EntryName::longest), relativePath));
    const QString reserved = EntryName::reservedPrefix(project, name, type);
    if (what == QStringLiteral("file") && namePart(relativePath).startsWith(reserved))
        return fail(QStringLiteral("file names beginning with %1 are removed, never installed: %2")
                        .arg(reserved, relativePath));
    return true;
}

// Writes the package element with project, name and type, then one file element per packaged file
// ("add", or "patch" with the base and result hashes), then one "remove" per removal. Example:
// "lib/a.so" becomes path="lib" name="a.so".
QByteArray PackageBuilder::manifest(const QStringList &files) const
{
    QByteArray text;
    QXmlStreamWriter writer(&text);
    writer.setAutoFormatting(true);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("package"));
    writer.writeAttribute(QStringLiteral("project"), project);
    writer.writeAttribute(QStringLiteral("name"), name);
    writer.writeAttribute(QStringLiteral("type"), type);
    auto element = [&writer](const QString &relative, const QString &action) {
        writer.writeEmptyElement(QStringLiteral("file"));
        writer.writeAttribute(QStringLiteral("path"), directoryPart(relative));
        writer.writeAttribute(QStringLiteral("name"), namePart(relative));
        writer.writeAttribute(QStringLiteral("action"), action);
    };
    for (const QString &file : files) {
        const auto patch = patched.constFind(file);
        if (patch == patched.cend()) {
            element(file, QStringLiteral("add"));
            continue;
        }
        element(file, QStringLiteral("patch"));
        // These attributes join the file element that element() just opened, since an empty
        // element takes attributes until the next item is written.
        writer.writeAttribute(QStringLiteral("base"), QString::fromLatin1(patch->baseSha256));
        writer.writeAttribute(QStringLiteral("result"), QString::fromLatin1(patch->resultSha256));
    }
    for (const QString &removal : removals)
        element(QDir::cleanPath(removal), QStringLiteral("remove"));
    writer.writeEndElement();
    writer.writeEndDocument();
    return text;
}

// Writes each file whole or, when patched, as its patch below the patch directory, then the
// manifest last, all into a ".part" file that any failure deletes.
bool PackageBuilder::writeArchive(const QStringList &files, const QByteArray &manifestText,
                                  const QString &manifestEntry)
{
    // Written beside the target and renamed into place, so that no half archive is published.
    const QString partial = archivePath + QStringLiteral(".part");
    QDir().mkpath(QFileInfo(archivePath).path());
    zipFile zip = zipOpen64(QFile::encodeName(partial).constData(), APPEND_STATUS_CREATE);
    if (!zip)
        return fail(QStringLiteral("cannot write %1").arg(partial));

    // Dates before 1980 are raised to its first day, since DOS dates cannot hold them; tm_mon
    // counts from zero, hence month() - 1.
    auto add = [zip](const QString &entry, QIODevice &content, const QDateTime &modified) {
        // Dated as the file was last changed (a DOS date: from 1980 on, to two seconds).
        const QDateTime date = qMax(modified, QDateTime(QDate(1980, 1, 1), QTime(0, 0)));
        zip_fileinfo info{};
        info.tmz_date.tm_year = static_cast<uInt>(date.date().year());
        info.tmz_date.tm_mon = static_cast<uInt>(date.date().month() - 1);
        info.tmz_date.tm_mday = static_cast<uInt>(date.date().day());
        info.tmz_date.tm_hour = static_cast<uInt>(date.time().hour());
        info.tmz_date.tm_min = static_cast<uInt>(date.time().minute());
        info.tmz_date.tm_sec = static_cast<uInt>(date.time().second());
        // File paths go in as Latin-1, which checkInstallable() limits them to; the final 1 asks
        // minizip for ZIP64 fields.
        if (zipOpenNewFileInZip64(zip, entry.toLatin1().constData(), &info, nullptr, 0, nullptr, 0,
                                  nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1) != ZIP_OK)
            return false;
        char piece[64 * 1024];
        for (;;) {
            const qint64 read = content.read(piece, sizeof piece);
            if (read < 0)
                return false;
            if (read == 0)
                break;
            if (zipWriteInFileInZip(zip, piece, static_cast<unsigned>(read)) != ZIP_OK)
                return false;
        }
        return zipCloseFileInZip(zip) == ZIP_OK;
    };

    bool written = true;
    QString failedEntry;
    for (const QString &file : files) {
        QFile content(QDir(sourceRoot).filePath(file));
        const auto patch = patched.constFind(file);
        bool added = false;
        if (patch == patched.cend()) {
            added = content.open(QIODevice::ReadOnly) &&
                    add(file, content, QFileInfo(content).lastModified());
        } else {
            // Copied because QBuffer needs a non-const array; the entry keeps the new file's date.
            QByteArray bytes = patch->bytes;
            QBuffer buffer(&bytes);
            added = buffer.open(QIODevice::ReadOnly) &&
                    add(QLatin1String(PatchFormat::directory) + u'/' + file, buffer,
                        QFileInfo(content).lastModified());
        }
        if (!added) {
            written = false;
            failedEntry = file;
            break;
        }
    }
    if (written) {
        QByteArray text = manifestText;
        QBuffer buffer(&text);
        buffer.open(QIODevice::ReadOnly);
        written = add(manifestEntry, buffer, QDateTime::currentDateTime());
        failedEntry = manifestEntry;
    }
    // zipClose() runs after a failed entry too, so the file is closed before it is deleted.
    written = zipClose(zip, nullptr) == ZIP_OK && written;
    if (!written) {
        QFile::remove(partial);
        return fail(QStringLiteral("cannot write %1 into %2").arg(failedEntry, output));
    }
    // QFile::rename() does not overwrite, so a former archive is deleted first.
    QFile::remove(archivePath);
    if (!QFile::rename(partial, archivePath)) {
        QFile::remove(partial);
        return fail(QStringLiteral("cannot write %1").arg(output));
    }
    return true;
}

bool PackageBuilder::fail(const QString &message)
{
    error = message;
    return false;
}
