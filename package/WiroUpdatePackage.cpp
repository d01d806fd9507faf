#include "WiroUpdatePackage.h"

#include "catalogue/RunTimings.h"
#include "catalogue/Update.h"
#include "catalogue/translated.h"
#include "formats/ConfinedDirectory.h"
#include "formats/EntryName.h"
#include "formats/KeyFile.h"
#include "package/ArchiveUnpacker.h"
#include "package/DirectoryListing.h"
#include "package/InstallationState.h"
#include "package/PackageArchive.h"
#include "package/PackagePatches.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QXmlStreamReader>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

QString widened(const std::string &bytes)
{
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Files installed into a plug-in directory that did not exist at set-up, which therefore gave
// no permissions to copy.
constexpr QFile::Permissions newDirectoryFilePermissions = QFile::ReadOwner | QFile::WriteOwner |
                                                           QFile::ReadUser | QFile::WriteUser |
                                                           QFile::ReadGroup | QFile::ReadOther;

} // namespace

QString WiroUpdatePackage::appRoot(const QStringList &arguments)
{
    const qsizetype rootOption = arguments.indexOf(QStringLiteral("-root"));
    return rootOption >= 0 && rootOption + 1 < arguments.size() ? arguments.at(rootOption + 1)
                                                                : QString();
}

QString WiroUpdatePackage::pluginRoot(const QString &homeDir)
{
    return homeDir + QStringLiteral("/.Wiro/plugins/");
}

WiroUpdatePackage::WiroUpdatePackage(Update *packagedUpdate, const QStringList &arguments,
                                     const QString &homeDir, InstallJournal *runJournal)
    : update(packagedUpdate), componentName(widened(update->getName())), journal(runJournal)
{
    archiveBase = QUrl(widened(update->getLink())).path();
    archiveBase.chop(4);

    const QString type = widened(update->getType());
    if (type == QStringLiteral("app")) {
        installDir = appRoot(arguments);
        if (installDir.isEmpty() || !QFile::exists(installDir + QStringLiteral("/wiro"))) {
            setUpFailed = true;
            return;
        }
    } else if (type == QStringLiteral("plugin")) {
        installDir = pluginRoot(homeDir);
    }
    permissions = QFileInfo(installDir).permissions();
}

WiroUpdatePackage::~WiroUpdatePackage()
{
    if (!ownJournal)
        return;
    if (installed && !unwound) {
        if (ownJournal->commit({}) == InstallJournal::Commit::Committed && ownJournal->complete({}))
            ownJournal->finish();
        return;
    }
    if (!ownJournal->undo().isEmpty())
        return; // the backups stay where the journal names them
    ownJournal->finish();
}

bool WiroUpdatePackage::install(const QString &dir, QStringList &fileList)
{
    const QString archivePath = dir + u'/' + QUrl(widened(update->getLink())).path();
    const int archive = ::open(QFile::encodeName(archivePath).constData(), O_RDONLY | O_CLOEXEC);
    const bool done = install(archive, fileList);
    if (archive >= 0)
        ::close(archive);
    return done;
}

bool WiroUpdatePackage::install(int archive, QStringList &fileList)
{
    return unpack(archive, fileList) && flushStaging() && carryOut();
}

bool WiroUpdatePackage::unpack(int archive, QStringList &fileList)
{
    error.clear();
    unpackedFileError.clear();
    if (!isInstallable())
        return false;
    if (!journal) {
        ownJournal = std::make_unique<InstallJournal>(InstallationState::journalPath(installDir));
        journal = ownJournal.get();
    }

    root = journal->root(installDir);
    unpackedInto = root < 0 ? QString() : journal->newStagingDirectory(root);
    if (unpackedInto.isEmpty())
        return fail(translated("translation", "The installation cannot be prepared: %1")
                        .arg(root < 0 ? journal->errorString() : installDir));
    StagingArea staging(unpackedInto, journal->fileSystem(), stagedFileMode());
    ArchiveUnpacker unpacker(staging);
    if (!unpacker.unpack(archive, componentName + QStringLiteral(".xml"), fileList)) {
        unpackedFileError = unpacker.fileError();
        return fail(unpacker.errorString());
    }
    return applyPatches(staging);
}

QStringList WiroUpdatePackage::manifestNames() const
{
    QString named = archiveBase + QStringLiteral(".xml");
    while (named.startsWith(u'/'))
        named.remove(0, 1);
    // A package served below a path (http://host/wiro/core.zip) carries its manifest at its
    // root, named after the archive's file (core.xml), as wiro-package writes it.
    const QString atTheRoot = QFileInfo(archiveBase).fileName() + QStringLiteral(".xml");
    return atTheRoot == named ? QStringList{named} : QStringList{named, atTheRoot};
}

QString WiroUpdatePackage::manifestPath(const ConfinedDirectory &extraction,
                                        QString &manifestName) const
{
    const QStringList names = manifestNames();
    manifestName = names.first();
    for (const QString &name : names) {
        if (QFileInfo(extraction.resolve(name)).isFile()) {
            manifestName = name;
            break;
        }
    }
    return extraction.resolve(manifestName);
}

bool WiroUpdatePackage::patchesApply(int archiveDescriptor) const
{
    const RunTimings::Phase timed("patch check");
    PackageArchive archive(archiveDescriptor);
    QList<PackageArchive::Entry> entries;
    if (installDir.isEmpty() || !archive.isOpen() || !archive.entries(entries))
        return true; // the installation reports what is wrong with the package
    auto manifestEntry = entries.cend();
    for (const QString &name : manifestNames()) {
        const QByteArray wanted = name.toLatin1();
        manifestEntry = std::find_if(
            entries.cbegin(), entries.cend(),
            [&wanted](const PackageArchive::Entry &entry) { return entry.name == wanted; });
        if (manifestEntry != entries.cend())
            break;
    }
    // A manifest is a short text: a larger one is left to the installation to refuse.
    constexpr std::uint64_t longestManifest = 16 * 1024 * 1024;
    if (manifestEntry == entries.cend() ||
        manifestEntry->figures.uncompressedSize > longestManifest)
        return true;
    QByteArray manifest;
    PackageArchive::Buffers buffers;
    QString problem;
    if (!archive.extract(
            *manifestEntry,
            [&manifest](const char *data, qsizetype size) {
                manifest.append(data, size);
                return true;
            },
            buffers, problem))
        return true;

    QXmlStreamReader reader(manifest);
    return PackagePatches::basesStand(PackagePatches::fromManifest(reader),
                                      ConfinedDirectory(installDir));
}

bool WiroUpdatePackage::applyPatches(StagingArea &staging)
{
    const ConfinedDirectory &extraction = staging.directory();
    const RunTimings::Phase timed("patch");
    QString manifestName;
    QFile manifest(manifestPath(extraction, manifestName));
    // Without a manifest there is nothing to patch; the planning reports it.
    if (!manifest.open(QIODevice::ReadOnly))
        return true;
    const ConfinedDirectory installation(installDir);
    QXmlStreamReader reader(&manifest);
    PackagePatches patches;
    for (const PackagePatches::File &file : PackagePatches::fromManifest(reader)) {
        if (!patches.apply(file, installation, staging))
            return fail(patches.errorString());
    }
    return true;
}

bool WiroUpdatePackage::carryOut()
{
    firstStep = journal->stepCount();
    installed = carryOutManifest(unpackedInto);
    return installed;
}

bool WiroUpdatePackage::isInstallable()
{
    if (setUpFailed)
        return fail(translated("translation", "Cannot run update!"));
    if (installDir.isEmpty())
        return fail(translated("translation", "Unknown component type: %1")
                        .arg(widened(update->getType())));
    // The name becomes a directory below the download directory: one plain path segment only.
    if (componentName.isEmpty() || componentName.contains(u'/') ||
        componentName.contains(QChar(u'\0')) || componentName == QStringLiteral(".") ||
        componentName == QStringLiteral(".."))
        return fail(translated("translation", "Unsafe component name: %1").arg(componentName));
    return true;
}

bool WiroUpdatePackage::flushStaging()
{
    const RunTimings::Phase timed("flush");
    return journal->syncStaging(root) ||
           fail(translated("translation", "Cannot read file from archive!"));
}

bool WiroUpdatePackage::carryOutManifest(const QString &extractionPath)
{
    RunTimings::Phase planning("plan");
    const ConfinedDirectory extraction(extractionPath);
    struct stat staging
    {
    };
    stagingDevice =
        ::lstat(QFile::encodeName(extractionPath).constData(), &staging) == 0 ? staging.st_dev : 0;
    stagedListings.clear();
    QString manifestName;
    const QString manifestPath = this->manifestPath(extraction, manifestName);
    QFile manifest(manifestPath);
    // Without its manifest a package would install nothing and report success.
    if (manifestPath.isEmpty() || !QFileInfo(manifestPath).isFile() ||
        !manifest.open(QIODevice::ReadOnly))
        return fail(
            translated("translation", "The update's manifest is missing: %1").arg(manifestName));

    // A damaged manifest is refused before any of it is carried out: carrying out its first
    // part would leave a half-updated installation that reports success.
    QXmlStreamReader check(&manifest);
    while (!check.atEnd())
        check.readNext();
    if (check.hasError())
        return fail(translated("translation", "The update's manifest is damaged: %1 (line %2)")
                        .arg(check.errorString(), QString::number(check.lineNumber())));
    manifest.seek(0);

    // The whole manifest is planned first, then recorded and carried out in one go.
    const ConfinedDirectory installation(installDir);
    QList<InstallJournal::Step> steps;
    planned.clear();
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
            if (!plan(element, extractionPath, extraction, installation, steps))
                return false;
        }
    }

    planning.stop();
    InstallJournal::Step failed;
    if (const RunTimings::Phase timed("place"); journal->carryOut(steps, failed))
        return true;
    // What the user reads names the installation's files; where the run kept its copies goes
    // to standard error, for support.
    const QString target = journal->targetPath(failed);
    qWarning("wiro-updater: step %d of %s (%s) failed: %s", failed.kind,
             qPrintable(journal->path()), qPrintable(failed.staged), std::strerror(errno));
    if (failed.kind == InstallJournal::Step::MoveAside)
        return fail(translated("translation", "Cannot back up file %1!").arg(target));
    return fail(
        translated("translation", "Cannot copy file %1 to %2!").arg(failed.relative, target));
}

bool WiroUpdatePackage::matchesPackage(const QXmlStreamAttributes &attributes)
{
    for (const QXmlStreamAttribute &attribute : attributes) {
        const QStringView name = attribute.name();
        if (name == QStringLiteral("project") && attribute.value() != widened(update->getProject()))
            return fail(translated("translation", "Wrong project!"));
        if (name == QStringLiteral("name") && attribute.value() != widened(update->getName()))
            return fail(translated("translation", "Wrong name!"));
        if (name == QStringLiteral("type") && attribute.value() != widened(update->getType()))
            return fail(translated("translation", "Wrong type!"));
    }
    return true;
}

bool WiroUpdatePackage::isKeyFile(const QString &target) const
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

bool WiroUpdatePackage::servesAsDirectory(const QString &relative)
{
    const auto known = servingDirectories.constFind(relative);
    if (known != servingDirectories.cend())
        return *known;
    const bool directory = QFileInfo(installDir + u'/' + relative).isDir();
    servingDirectories.insert(relative, directory);
    return directory;
}

WiroUpdatePackage::Standing WiroUpdatePackage::standing(const QString &relative) const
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
                ::lstat(QFile::encodeName(installDir + u'/' + relative).constData(), &status) != 0
            ? Standing::Nothing
        : S_ISDIR(status.st_mode) ? Standing::Directory
                                  : Standing::Other;
    onDisk.insert(relative, there);
    return there;
}

bool WiroUpdatePackage::listOnDisk(const QString &directory) const
{
    QList<DirectoryListing::Entry> entries;
    // Where no directory stands, nothing stands below it.
    if (!DirectoryListing::read(QFile::encodeName(installDir + u'/' + directory), entries))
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

bool WiroUpdatePackage::stagedFileStatus(const QString &path, struct stat &status)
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

InstallJournal::Step WiroUpdatePackage::step(InstallJournal::Step::Kind kind,
                                             const QString &relative) const
{
    InstallJournal::Step described;
    described.kind = kind;
    described.root = root;
    described.relative = relative;
    return described;
}

bool WiroUpdatePackage::plan(const FileElement &element, const QString &extractionPath,
                             const ConfinedDirectory &extraction,
                             const ConfinedDirectory &installation,
                             QList<InstallJournal::Step> &steps)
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

    const bool reserved = element.name.startsWith(EntryName::reservedPrefix(
        widened(update->getProject()), componentName, widened(update->getType())));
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
            movedAside << relative;
            removed << relative;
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
        movedAside << relative;
    }
    InstallJournal::Step placing = step(InstallJournal::Step::Place, relative);
    placing.staged = source;
    placing.device = status.st_dev;
    placing.inode = status.st_ino;
    steps << placing;
    planned.insert(relative, Standing::Other);
    return true;
}

mode_t WiroUpdatePackage::stagedFileMode() const
{
    const QFile::Permissions given = permissions ? permissions : newDirectoryFilePermissions;
    mode_t mode = 0;
    const std::pair<QFile::Permission, mode_t> bits[] = {
        {QFile::ReadOwner, S_IRUSR}, {QFile::WriteOwner, S_IWUSR}, {QFile::ExeOwner, S_IXUSR},
        {QFile::ReadGroup, S_IRGRP}, {QFile::WriteGroup, S_IWGRP}, {QFile::ExeGroup, S_IXGRP},
        {QFile::ReadOther, S_IROTH}, {QFile::WriteOther, S_IWOTH}, {QFile::ExeOther, S_IXOTH}};
    for (const auto &[permission, bit] : bits) {
        if (given.testFlag(permission))
            mode |= bit;
    }
    return mode;
}

bool WiroUpdatePackage::unwind(const QString &dir)
{
    Q_UNUSED(dir)
    unwound = true;
    unrestored = firstStep < 0 ? QStringList() : journal->undo(firstStep);
    return unrestored.isEmpty();
}

bool WiroUpdatePackage::fail(const QString &message)
{
    error = message;
    return false;
}
