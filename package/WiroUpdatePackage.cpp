/*
 * Installs one update package into its installation. The constructor picks the installation
 * directory from the update's type. unpack checks the component, opens a journal staging
 * directory, unpacks the archive and applies its patches; flushStaging syncs what was staged;
 * carryOut plans the manifest and has the journal place the files. patchesApply can check a
 * package's patch bases before any of this. unwind undoes this package's journal steps. When the
 * object owns its journal, the destructor commits a finished install or undoes an unfinished one.
 */
#include "WiroUpdatePackage.h"

#include "catalogue/RunTimings.h"
#include "catalogue/Update.h"
#include "catalogue/translated.h"
#include "formats/ConfinedDirectory.h"
#include "package/ArchiveUnpacker.h"
#include "package/InstallationState.h"
#include "package/ManifestPlan.h"
#include "package/PackageArchive.h"
#include "package/PackagePatches.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QXmlStreamReader>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

QString widened(const std::string &bytes)
{
    // Latin-1 turns each byte into exactly one character.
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
    // The last four characters are dropped, as in "/wiro/core.zip" becoming "/wiro/core"; manifest
    // names are built from what remains.
    archiveBase.chop(4);

    const QString type = widened(update->getType());
    if (type == QStringLiteral("app")) {
        installDir = appRoot(arguments);
        // An app needs a -root argument whose directory holds wiro; isInstallable reports a
        // failure here as "Cannot run update!".
        if (installDir.isEmpty() || !QFile::exists(installDir + QStringLiteral("/wiro"))) {
            setUpFailed = true;
            return;
        }
    } else if (type == QStringLiteral("plugin")) {
        // Any other type leaves installDir empty, which isInstallable reports as an unknown
        // component type.
        installDir = pluginRoot(homeDir);
    }
    // For a directory that does not exist these permissions are empty, and stagedFileMode falls
    // back to its defaults.
    permissions = QFileInfo(installDir).permissions();
}

WiroUpdatePackage::~WiroUpdatePackage()
{
    // A journal passed in by the caller is left to the caller.
    if (!ownJournal)
        return;
    if (installed && !unwound) {
        // A finished install is committed, then completed, and finished only when both succeed.
        if (ownJournal->commit({}) == InstallJournal::Commit::Committed && ownJournal->complete({}))
            ownJournal->finish();
        return;
    }
    // The journal is finished only when undo restored everything.
    if (!ownJournal->undo().isEmpty())
        return; // the backups stay where the journal names them
    ownJournal->finish();
}

bool WiroUpdatePackage::install(const QString &dir, QStringList &fileList)
{
    const QString archivePath = dir + u'/' + QUrl(widened(update->getLink())).path();
    // On failure -1 is handed on as it is; the descriptor is closed here only when it was opened.
    const int archive = ::open(QFile::encodeName(archivePath).constData(), O_RDONLY | O_CLOEXEC);
    const bool done = install(archive, fileList);
    if (archive >= 0)
        ::close(archive);
    return done;
}

bool WiroUpdatePackage::install(int archive, QStringList &fileList)
{
    // Each stage runs only when the one before it succeeded, so nothing is placed from a partial
    // or unsynced staging area.
    return unpack(archive, fileList) && flushStaging() && carryOut();
}

bool WiroUpdatePackage::unpack(int archive, QStringList &fileList)
{
    // Both errors are cleared so that an earlier attempt's message is not reported again.
    error.clear();
    unpackedFileError.clear();
    if (!isInstallable())
        return false;
    if (!journal) {
        // The journal made here lives as long as this object; the destructor settles it.
        ownJournal = std::make_unique<InstallJournal>(InstallationState::journalPath(installDir));
        journal = ownJournal.get();
    }

    root = journal->root(installDir);
    // Without a root no staging directory is asked for, and the failure names the journal's error
    // instead of the directory.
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
    // An archiveBase of "/wiro/core" gives "wiro/core.xml" and then "core.xml". One of "/core"
    // gives "core.xml" twice, so it is listed once.
    return atTheRoot == named ? QStringList{named} : QStringList{named, atTheRoot};
}

QString WiroUpdatePackage::manifestPath(const ConfinedDirectory &extraction,
                                        QString &manifestName) const
{
    const QStringList names = manifestNames();
    // When no name is found as a file, the first one is returned, so that a missing manifest is
    // reported under that name.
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
    // Returning true raises no objection: an archive that cannot be listed is refused later, when
    // it is unpacked.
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
    // extract returns a problem on failure, so a manifest that cannot be read passes this check
    // and is left to the installation.
    if (archive.extract(
            *manifestEntry,
            [&manifest](const char *data, qsizetype size) {
                manifest.append(data, size);
                return true;
            },
            buffers))
        return true;

    QXmlStreamReader reader(manifest);
    // Patch entries in this manifest are checked against the installation as it stands, before
    // anything is unpacked.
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
    // The journal's step count before this package is kept so that unwind undoes only the steps
    // that follow it.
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
    // The staged files are synced before any step moves them into the installation; a failure is
    // reported as a read error of the archive.
    return journal->syncStaging(root) ||
           fail(translated("translation", "Cannot read file from archive!"));
}

bool WiroUpdatePackage::carryOutManifest(const QString &extractionPath)
{
    RunTimings::Phase planning("plan");
    const ConfinedDirectory extraction(extractionPath);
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
    // The whole manifest is read once only to find XML errors; seek(0) then rewinds it for the
    // plan.
    while (!check.atEnd())
        check.readNext();
    if (check.hasError())
        return fail(translated("translation", "The update's manifest is damaged: %1 (line %2)")
                        .arg(check.errorString(), QString::number(check.lineNumber())));
    manifest.seek(0);

    // The whole manifest is planned first, then recorded and carried out in one go.
    ManifestPlan plan(installDir, extractionPath, root,
                      {widened(update->getProject()), componentName, widened(update->getType())});
    // The key file is handed to the plan before planning so that the plan can guard it.
    plan.setProtectedKeyFile(keyFile);
    QList<InstallJournal::Step> steps;
    if (!plan.plan(manifest, steps))
        return fail(plan.errorString());
    // Files moved aside or removed are added to this object's lists, which grow with each package
    // carried out.
    movedAside << plan.movedAside();
    removed << plan.removed();

    planning.stop();
    InstallJournal::Step failed;
    // The timing phase is declared in the if, so it times only the journal's carrying out.
    if (const RunTimings::Phase timed("place"); journal->carryOut(steps, failed))
        return true;
    // What the user reads names the installation's files; where the run kept its copies goes
    // to standard error, for support.
    const QString target = journal->targetPath(failed);
    // The step's kind is printed as a number, with the journal's path and the staged copy, and
    // errno from the failed step.
    qWarning("wiro-updater: step %d of %s (%s) failed: %s", failed.kind,
             qPrintable(journal->path()), qPrintable(failed.staged), std::strerror(errno));
    if (failed.kind == InstallJournal::Step::MoveAside)
        return fail(translated("translation", "Cannot back up file %1!").arg(target));
    return fail(
        translated("translation", "Cannot copy file %1 to %2!").arg(failed.relative, target));
}

mode_t WiroUpdatePackage::stagedFileMode() const
{
    // When the installation directory has no permissions, the file mode is owner read and write
    // with read for group and others (0644). Otherwise rw-r--r-- on the directory also gives 0644.
    // ReadUser and WriteUser have no bit in the table and add nothing.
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
    // Only when firstStep is not negative are the journal's steps from it onward undone. The paths
    // it could not restore are kept, and the result is true only when there are none.
    unrestored = firstStep < 0 ? QStringList() : journal->undo(firstStep);
    return unrestored.isEmpty();
}

bool WiroUpdatePackage::fail(const QString &message)
{
    // The message replaces any earlier one; false is returned so that callers can return fail(...)
    // directly.
    error = message;
    return false;
}
