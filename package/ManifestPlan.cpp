#include "ManifestPlan.h"

#include "catalogue/translated.h"
#include "formats/EntryName.h"
#include "formats/KeyFile.h"
#include "package/InstallationState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

#include <dirent.h>

#include <algorithm>
#include <cerrno>

ManifestPlan::ManifestPlan(const QString &installationDir, const QString &stagingDir,
                           int journalRoot, const ComponentId &packaged)
    : installRoot(installationDir), extractionPath(stagingDir), extraction(stagingDir),
      installation(installationDir), root(journalRoot), component(packaged)
{
    struct stat staging
    {
    };
    stagingDevice =
        ::lstat(QFile::encodeName(extractionPath).constData(), &staging) == 0 ? staging.st_dev : 0;
}

bool ManifestPlan::plan(QIODevice &manifest, QList<InstallJournal::Step> &steps)
{
    QXmlStreamReader reader(&manifest);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes attributes = reader.attributes();
        if (reader.name() == QStringLiteral("package")) {
            if (!matchesPackage(attributes))
                return false;
        } else if (reader.name() == QStringLiteral("file")) {
            const FileElement element{
                attributes.value(QStringLiteral("name")).toString(),
                attributes.value(QStringLiteral("path")).toString(),
                attributes.value(QStringLiteral("action")).toString().toLower()};
            if (!planElement(element, steps))
                return false;
        }
    }
    return true;
}

bool ManifestPlan::matchesPackage(const QXmlStreamAttributes &attributes)
{
    for (const QXmlStreamAttribute &attribute : attributes) {
        const QStringView name = attribute.name();
        if (name == QStringLiteral("project") && attribute.value() != component.project)
            return fail(translated("translation", "Wrong project!"));
        if (name == QStringLiteral("name") && attribute.value() != component.name)
            return fail(translated("translation", "Wrong name!"));
        if (name == QStringLiteral("type") && attribute.value() != component.type)
            return fail(translated("translation", "Wrong type!"));
    }
    return true;
}

bool ManifestPlan::isKeyFile(const QString &target) const
{
    const QFileInfo targetInfo(target);
    const QFileInfo key(keyFile);
    if (keyFile.isEmpty() || targetInfo.fileName() != key.fileName())
        return false;
    // Compared where both stand on disk: a directory link inside the installation does not
    // hide the key file.
    const QString directory = QFileInfo(targetInfo.path()).canonicalFilePath();
    const QString keyDirectory = QFileInfo(key.path()).canonicalFilePath();
    return !directory.isEmpty() && directory == keyDirectory &&
           targetInfo.fileName() == key.fileName();
}

bool ManifestPlan::servesAsDirectory(const QString &relative)
{
    const auto known = servingDirectories.constFind(relative);
    if (known != servingDirectories.cend())
        return *known;
    const bool directory = QFileInfo(installRoot + u'/' + relative).isDir();
    servingDirectories.insert(relative, directory);
    return directory;
}

ManifestPlan::Standing ManifestPlan::standing(const QString &relative) const
{
    const auto known = planned.constFind(relative);
    if (known != planned.constEnd())
        return *known;
    const auto found = onDisk.constFind(relative);
    if (found != onDisk.constEnd())
        return *found;
    // The directory that holds the path is listed once: what it does not list is not there.
    const qsizetype slash = relative.lastIndexOf(u'/');
    const QString parent = slash < 0 ? QString() : relative.left(slash);
    if (!listedDirectories.contains(parent)) {
        listedDirectories.insert(parent, listOnDisk(parent));
        if (const auto listed = onDisk.constFind(relative); listed != onDisk.constEnd())
            return *listed;
    }
    struct stat status
    {
    };
    const Standing there =
        listedDirectories.value(parent) ||
                ::lstat(QFile::encodeName(installRoot + u'/' + relative).constData(), &status) != 0
            ? Standing::Nothing
        : S_ISDIR(status.st_mode) ? Standing::Directory
                                  : Standing::Other;
    onDisk.insert(relative, there);
    return there;
}

bool ManifestPlan::listOnDisk(const QString &directory) const
{
    QList<DirectoryListing::Entry> entries;
    // Where no directory stands, nothing stands below it.
    if (!DirectoryListing::read(QFile::encodeName(installRoot + u'/' + directory), entries))
        return errno == ENOENT || errno == ENOTDIR;
    const QString prefix = directory.isEmpty() ? QString() : directory + u'/';
    for (const DirectoryListing::Entry &entry : std::as_const(entries)) {
        // A name that is no text in the file names' encoding is no name a manifest can give.
        const QString name = QFile::decodeName(entry.name);
        if (QFile::encodeName(name) != entry.name || entry.type == DT_UNKNOWN)
            continue;
        onDisk.insert(prefix + name, entry.type == DT_DIR ? Standing::Directory : Standing::Other);
    }
    // Where the file system does not give types, each path is looked at on its own.
    return std::none_of(entries.cbegin(), entries.cend(), [](const DirectoryListing::Entry &entry) {
        return entry.type == DT_UNKNOWN;
    });
}

bool ManifestPlan::stagedFileStatus(const QString &path, struct stat &status)
{
    // The staging directories are listed once each: the staged files are the regular files
    // they list, on the staging area's file system.
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString directory = path.left(slash);
    auto listed = stagedListings.find(directory);
    if (listed == stagedListings.end()) {
        QList<DirectoryListing::Entry> entries;
        QHash<QByteArray, DirectoryListing::Entry> byName;
        if (DirectoryListing::read(QFile::encodeName(directory), entries)) {
            for (DirectoryListing::Entry &entry : entries)
                byName.insert(entry.name, entry);
        }
        listed = stagedListings.insert(directory, byName);
    }
    const auto entry = listed->constFind(QFile::encodeName(path.mid(slash + 1)));
    if (entry == listed->cend() || entry->type != DT_REG || stagingDevice == 0) {
        // Where the listing does not say, the file is looked at on its own.
        return ::lstat(QFile::encodeName(path).constData(), &status) == 0 &&
               S_ISREG(status.st_mode);
    }
    status.st_mode = S_IFREG;
    status.st_dev = stagingDevice;
    status.st_ino = entry->inode;
    return true;
}

InstallJournal::Step ManifestPlan::step(InstallJournal::Step::Kind kind,
                                        const QString &relative) const
{
    InstallJournal::Step described;
    described.kind = kind;
    described.root = root;
    described.relative = relative;
    return described;
}

bool ManifestPlan::planElement(const FileElement &element, QList<InstallJournal::Step> &steps)
{
    // Leading separators count as doubled ones, as in the written concatenation; otherwise the
    // element's path is checked as archive entry names are, and used cleaned.
    QString joined = element.path + u'/' + element.name;
    while (joined.startsWith(u'/'))
        joined.remove(0, 1);
    const QString firstSegment = joined.section(u'/', 0, 0, QString::SectionSkipEmpty);
    if (!EntryName::isSafe(joined) || InstallJournal::isStagingName(firstSegment) ||
        InstallationState::isStateName(firstSegment))
        return fail(
            translated("translation", "Unsafe file name in update archive: %1").arg(joined));
    const QString relative = QDir::cleanPath(joined);
    // The installation directory itself, or a path that a link leads out of it, is skipped.
    if (relative.isEmpty() || relative == QStringLiteral(".") ||
        installation.resolve(relative).isEmpty())
        return true;

    const bool reserved = element.name.startsWith(
        EntryName::reservedPrefix(component.project, component.name, component.type));
    // A patched file was made in the staging area as the package was unpacked: from here on it
    // is an added file.
    const QString action =
        element.action == QStringLiteral("patch") ? QStringLiteral("add") : element.action;
    const bool removes =
        action == QStringLiteral("remove") || (action == QStringLiteral("add") && reserved);
    // Whoever holds the publisher's key vouches for every later update: a package may rotate
    // the key, but never leave the installation without one.
    if (isKeyFile(installation.path() + u'/' + relative)) {
        if (removes && standing(relative) == Standing::Other)
            return fail(
                translated("translation", "An update may not remove the publisher's key: %1")
                    .arg(keyFile));
        if (action == QStringLiteral("add") &&
            KeyFile::read(extraction.resolve(relative)).isEmpty())
            return fail(translated("translation", "An update may replace the publisher's key only "
                                                  "with a file that holds keys: %1")
                            .arg(keyFile));
    }
    if (removes) {
        // A directory standing there stays, as does nothing.
        if (standing(relative) == Standing::Other) {
            steps << step(InstallJournal::Step::MoveAside, relative);
            planned.insert(relative, Standing::Nothing);
            movedAsidePaths << relative;
            removedPaths << relative;
        }
        return true;
    }
    if (action != QStringLiteral("add"))
        return true;

    const QString source = extraction.resolve(relative);
    const QString target = installation.path() + u'/' + relative;
    const auto cannotCopy = [&] {
        qWarning("wiro-updater: cannot put %s in place from %s", qPrintable(target),
                 qPrintable(extractionPath + u'/' + relative));
        return fail(translated("translation", "Cannot copy file %1 to %2!").arg(relative, target));
    };
    struct stat status
    {
    };
    if (source.isEmpty() || !stagedFileStatus(source, status))
        return cannotCopy();

    const QStringList segments = relative.split(u'/');
    for (qsizetype depth = 1; depth < segments.size(); ++depth) {
        const QString parent = segments.mid(0, depth).join(u'/');
        const Standing there = standing(parent);
        // A link to a directory inside the installation serves as its directory.
        if (there == Standing::Directory || (there == Standing::Other && servesAsDirectory(parent)))
            continue;
        if (there == Standing::Other)
            return cannotCopy();
        steps << step(InstallJournal::Step::MakeDirectory, parent);
        planned.insert(parent, Standing::Directory);
    }
    const Standing there = standing(relative);
    if (there == Standing::Directory)
        return cannotCopy();
    if (there == Standing::Other) {
        steps << step(InstallJournal::Step::MoveAside, relative);
        movedAsidePaths << relative;
    }
    InstallJournal::Step placing = step(InstallJournal::Step::Place, relative);
    placing.staged = source;
    placing.device = status.st_dev;
    placing.inode = status.st_ino;
    steps << placing;
    planned.insert(relative, Standing::Other);
    return true;
}

bool ManifestPlan::fail(const QString &message)
{
    error = message;
    return false;
}
