#include "WiroUpdatePackage.h"

#include "catalogue/Update.h"
#include "package/ConfinedDirectory.h"
#include "package/MessageBoxes.h"
#include "package/PackageArchive.h"
#include "package/replaceFile.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QXmlStreamReader>

#include <algorithm>

namespace {

QString translated(const char *text)
{
    return QCoreApplication::translate("translation", text, "nc");
}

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

bool WiroUpdatePackage::isSafeEntryName(const QString &entry)
{
    return !entry.startsWith(u'/') && !entry.contains(u'\\') && !entry.contains(QChar(u'\0')) &&
           !entry.split(u'/').contains(QStringLiteral(".."));
}

QString WiroUpdatePackage::reservedNamePrefix(const QString &project, const QString &name,
                                              const QString &type)
{
    return QStringLiteral("%1_%2_%3").arg(project, name, type);
}

WiroUpdatePackage::WiroUpdatePackage(Update *update, const QStringList &arguments)
    : update(update), componentName(widened(update->getName()))
{
    archiveBase = QUrl(widened(update->getLink())).path();
    archiveBase.chop(4);

    const QString type = widened(update->getType());
    if (type == QStringLiteral("app")) {
        const qsizetype root = arguments.indexOf(QStringLiteral("-root"));
        if (root >= 0 && root + 1 < arguments.size())
            installDir = arguments.at(root + 1);
        if (installDir.isEmpty() || !QFile::exists(installDir + QStringLiteral("/wiro"))) {
            setUpFailed = true;
            MessageBoxes::show(
                QMessageBox::Critical,
                QCoreApplication::translate("translation", "Update", "program update"),
                translated("Cannot run update!"));
            QCoreApplication::quit();
            return;
        }
    } else if (type == QStringLiteral("plugin")) {
        installDir = QDir::homePath() + QStringLiteral("/.Wiro/plugins/");
    }
    permissions = QFileInfo(installDir).permissions();
}

bool WiroUpdatePackage::install(const QString &dir, QString &errorString, QStringList &fileList)
{
    if (!isInstallable())
        return false;

    const QString extractionPath = dir + u'/' + componentName + u'/';
    unwindDir = extractionPath + QStringLiteral("/unwind/");
    QDir().mkpath(extractionPath);
    QDir().mkpath(unwindDir);
    if (!QFileInfo::exists(installDir))
        makeDirectories(ConfinedDirectory(installDir).path());

    const ConfinedDirectory extraction(extractionPath);
    const QString archivePath = dir + u'/' + QUrl(widened(update->getLink())).path();
    return unpackArchive(archivePath, extraction, errorString, fileList) &&
           carryOutManifest(extractionPath);
}

bool WiroUpdatePackage::isInstallable()
{
    if (setUpFailed)
        return fail(translated("Cannot run update!"));
    if (installDir.isEmpty())
        return fail(translated("Unknown component type: %1").arg(widened(update->getType())));
    // The name becomes a directory below the download directory: one plain path segment only.
    if (componentName.isEmpty() || componentName.contains(u'/') ||
        componentName.contains(QChar(u'\0')) || componentName == QStringLiteral(".") ||
        componentName == QStringLiteral(".."))
        return fail(translated("Unsafe component name: %1").arg(componentName));
    return true;
}

bool WiroUpdatePackage::unpackArchive(const QString &archivePath,
                                      const ConfinedDirectory &extraction, QString &errorString,
                                      QStringList &fileList)
{
    PackageArchive archive(archivePath);
    if (!archive.isOpen())
        return fail(translated("Unable to open update archive"));

    const QString manifestEntry = componentName + QStringLiteral(".xml");
    for (bool more = archive.atEntry(); more; more = archive.next()) {
        QByteArray name;
        const PackageArchive::Name read = archive.currentName(name);
        if (read == PackageArchive::Name::Unreadable)
            return fail(translated("Cannot read file from archive!"));
        if (read == PackageArchive::Name::TooLong)
            return fail(translated("File name too long in update archive: %1")
                            .arg(QString::fromLatin1(name)));
        const QString entry = QString::fromLatin1(name);
        const bool isDirectory = entry.endsWith(u'/');
        if (isDirectory && QDir::cleanPath(entry) == QStringLiteral("."))
            continue;
        const QString path = isSafeEntryName(entry) ? extraction.resolve(entry) : QString();
        if (path.isEmpty())
            return fail(translated("Unsafe file name in update archive: %1").arg(entry));

        if (isDirectory) {
            if (!QFileInfo::exists(path))
                QDir().mkpath(path);
            continue;
        }
        if (entry.contains(u'/'))
            QDir().mkpath(QFileInfo(path).path());
        // Written as a file of its own, never through a link left in its place.
        if (QFileInfo(path).isSymLink())
            QFile::remove(path);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            errorString = file.errorString();
            return fail(translated("Cannot create file %1 (%2)").arg(entry, file.errorString()));
        }
        const PackageArchive::Extraction extracted = archive.extractCurrent(file);
        if (extracted == PackageArchive::Extraction::CannotOpen)
            return fail(translated("Cannot extract update file (%1)!").arg(entry));
        // A file that did not arrive whole on disk counts as unreadable: it is never installed.
        if (extracted != PackageArchive::Extraction::Complete || !file.flush())
            return fail(translated("Cannot read file from archive!"));
        if (entry != manifestEntry)
            fileList << QStringLiteral(" - ") + entry;
    }
    return true;
}

bool WiroUpdatePackage::carryOutManifest(const QString &extractionPath)
{
    const ConfinedDirectory extraction(extractionPath);
    const QString manifestPath = extraction.resolve(archiveBase + QStringLiteral(".xml"));
    QFile manifest(manifestPath);
    if (manifestPath.isEmpty() || !manifest.open(QIODevice::ReadOnly))
        return true; // a package without a manifest installs nothing

    // A damaged manifest is refused before any of it is carried out: carrying out its first
    // part would leave a half-updated installation that reports success.
    QXmlStreamReader check(&manifest);
    while (!check.atEnd())
        check.readNext();
    if (check.hasError())
        return fail(translated("The update's manifest is damaged: %1 (line %2)")
                        .arg(check.errorString(), QString::number(check.lineNumber())));
    manifest.seek(0);

    const ConfinedDirectory installation(installDir);
    const ConfinedDirectory unwinding(unwindDir);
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
            if (!carryOut(element, extractionPath, extraction, installation, unwinding))
                return false;
        }
    }
    return true;
}

bool WiroUpdatePackage::matchesPackage(const QXmlStreamAttributes &attributes)
{
    for (const QXmlStreamAttribute &attribute : attributes) {
        const QStringView name = attribute.name();
        if (name == QStringLiteral("project") && attribute.value() != widened(update->getProject()))
            return fail(translated("Wrong project!"));
        if (name == QStringLiteral("name") && attribute.value() != widened(update->getName()))
            return fail(translated("Wrong name!"));
        if (name == QStringLiteral("type") && attribute.value() != widened(update->getType()))
            return fail(translated("Wrong type!"));
    }
    return true;
}

bool WiroUpdatePackage::carryOut(const FileElement &element, const QString &extractionPath,
                                 const ConfinedDirectory &extraction,
                                 const ConfinedDirectory &installation,
                                 const ConfinedDirectory &unwinding)
{
    // The element's file must stay inside the installation, its backup inside the unwind
    // directory and its source inside the extraction directory; otherwise it is skipped.
    const QString relative = element.path + u'/' + element.name;
    const QString target = installation.resolve(relative);
    const QString backup = unwinding.resolve(relative);
    const QString source = extraction.resolve(relative);
    if (target.isEmpty() || backup.isEmpty() || source.isEmpty())
        return true;

    const QFileInfo standing(target);
    const bool exists = standing.exists();
    if (!touchedTargets.contains(target)) {
        touchedTargets.insert(target);
        if (!exists)
            targetsThatWereAbsent.insert(target);
    }
    if (exists && !standing.isDir() && !backUp(element, target, backup))
        return false;

    if (element.action == QStringLiteral("remove")) {
        if (exists)
            QFile::remove(target);
        return true;
    }
    if (element.action != QStringLiteral("add"))
        return true;

    // Files named after the component itself are removed, never installed.
    if (element.name.startsWith(reservedNamePrefix(widened(update->getProject()), componentName,
                                                   widened(update->getType())))) {
        if (exists)
            QFile::remove(target);
        return true;
    }
    if (!makeDirectories(QFileInfo(target).path()) ||
        !replaceFile(source, target, filePermissions()))
        return fail(translated("Cannot copy file %1 to %2!")
                        .arg(extractionPath + u'/' + element.path + u'/' + element.name, target));
    if (targetsThatWereAbsent.contains(target) && !createdFiles.contains(target))
        createdFiles << target;
    return true;
}

bool WiroUpdatePackage::backUp(const FileElement &element, const QString &target,
                               const QString &backup)
{
    // The first copy of a file in this run stands. A copy found there before it stems from an
    // earlier, interrupted run or from the archive, and never stands in for the file.
    if (!backupsMade.contains(backup)) {
        if (QFileInfo(backup).isSymLink() || QFileInfo::exists(backup))
            QFile::remove(backup);
        if (!QDir().mkpath(QFileInfo(backup).path()) || !QFile::copy(target, backup))
            return fail(translated("Cannot back up file %1 to %2!").arg(target, backup));
        backupsMade.insert(backup);
    }
    if (!backupDirs.contains(element.path))
        backupDirs << element.path;
    backupFiles << element.path + u'/' + element.name;
    return true;
}

bool WiroUpdatePackage::makeDirectories(const QString &directory)
{
    QStringList missing;
    for (QString path = directory; !QFileInfo::exists(path);) {
        missing.prepend(path);
        const QString parent = QFileInfo(path).path();
        if (parent == path)
            break;
        path = parent;
    }
    if (!QDir().mkpath(directory))
        return false;
    createdDirs << missing;
    return true;
}

QFile::Permissions WiroUpdatePackage::filePermissions() const
{
    return permissions ? permissions : newDirectoryFilePermissions;
}

bool WiroUpdatePackage::unwind(const QString &dir)
{
    unwindDir = dir + u'/' + componentName + QStringLiteral("/unwind/");
    const QString installation = ConfinedDirectory(installDir).path();
    const QString unwinding = ConfinedDirectory(unwindDir).path();
    bool restoredAll = true;

    for (const QString &directory : std::as_const(backupDirs)) {
        const QString path = QDir::cleanPath(installation + u'/' + directory);
        if (!QFileInfo::exists(path) && !QDir().mkpath(path))
            restoredAll = false;
    }
    // A backup that is missing or unreadable leaves the file in place as it stands.
    for (const QString &file : std::as_const(backupFiles)) {
        const QString backup = QDir::cleanPath(unwinding + u'/' + file);
        const QString target = QDir::cleanPath(installation + u'/' + file);
        if (!QDir().mkpath(QFileInfo(target).path()) ||
            !replaceFile(backup, target, QFileInfo(backup).permissions()))
            restoredAll = false;
    }
    // Then what the package created where nothing stood: files first, then their directories,
    // deepest first, where they are left empty.
    for (const QString &file : std::as_const(createdFiles))
        QFile::remove(file);
    for (auto directory = createdDirs.crbegin(); directory != createdDirs.crend(); ++directory)
        QDir().rmdir(*directory);
    return restoredAll;
}

bool WiroUpdatePackage::fail(const QString &message)
{
    MessageBoxes::show(QMessageBox::Critical,
                       QCoreApplication::translate("translation", "Update", "program update"),
                       message);
    return false;
}
