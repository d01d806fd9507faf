/*
 * Builds a throwaway tree under a QTemporaryDir, with download, install and home directories, and
 * supplies helpers that create updates, write their archives where their links point below the
 * download directory, and compose manifests. The snapshot functions flatten a directory into a map
 * from relative path to a description, so tests compare trees by comparing maps; both omit the
 * installation's state directory, and snapshot also drops the staging area.
 */
#include "PackageSandbox.h"

#include "package/InstallJournal.h"
#include "package/InstallationState.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>

#include <fcntl.h>

// QTemporaryDir replaces the XXXXXX with random characters, so each sandbox gets its own
// directory, removed with the object.
PackageSandbox::PackageSandbox(const QString &parent)
    : root(parent.isEmpty() ? QDir::tempPath() + QStringLiteral("/wiro-sandbox-XXXXXX")
                            : parent + QStringLiteral("/wiro-sandbox-XXXXXX"))
{
    QDir().mkpath(downloadDir());
    QDir().mkpath(homeDir());
    // Writing wiro also creates the install directory; its mode is then set to owner all, group
    // and others read and execute.
    writeFile(installDir() + QStringLiteral("/wiro"), "#!/bin/sh\n");
    QFile::setPermissions(installDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                            QFile::ExeOther);
}

QStringList PackageSandbox::arguments() const
{
    return {QStringLiteral("wiro-updater"), QStringLiteral("-root"), installDir()};
}

std::unique_ptr<Update> PackageSandbox::update(const QByteArray &name, const QByteArray &type,
                                               const QByteArray &link)
{
    const QByteArray packageLink = link.isEmpty() ? "http://127.0.0.1/" + name + ".zip" : link;
    return std::make_unique<Update>("wiro", name.toStdString(), type.toStdString(), "2", "", "", "",
                                    "", "", "", packageLink.toStdString(), false, 0);
}

QString PackageSandbox::archivePath(const Update &update) const
{
    // Only the URL's path counts, so host and port are ignored; directories in that path end up
    // below the download directory, and writeArchive creates them.
    return downloadDir() + u'/' + QUrl(QString::fromLatin1(update.getLink().c_str())).path();
}

int PackageSandbox::openArchive(const Update &update) const
{
    return ::open(QFile::encodeName(archivePath(update)).constData(), O_RDONLY | O_CLOEXEC);
}

bool PackageSandbox::writeArchive(const Update &update, const QList<Entry> &entries,
                                  TestArchive::Method method) const
{
    const QString path = archivePath(update);
    QDir().mkpath(QFileInfo(path).path());
    TestArchive archive(path);
    for (const Entry &entry : entries) {
        // A trailing slash makes a directory entry; entries are added in list order, so a test
        // controls the archive's layout and content method.
        if (entry.name.endsWith('/'))
            archive.addDirectory(entry.name);
        else
            archive.addFile(entry.name, entry.content, method);
    }
    return archive.close();
}

QByteArray PackageSandbox::manifest(const Update &update, const QByteArray &fileElements)
{
    return "<?xml version='1.0'?>\n<package project='" + QByteArray(update.getProject().c_str()) +
           "' name='" + QByteArray(update.getName().c_str()) + "' type='" +
           QByteArray(update.getType().c_str()) + "'>\n" + fileElements + "</package>\n";
}

QByteArray PackageSandbox::fileElement(const QByteArray &path, const QByteArray &name,
                                       const QByteArray &action)
{
    return "  <file path='" + path + "' name='" + name + "' action='" + action + "'/>\n";
}

void PackageSandbox::writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // A failed open or short write stops the test run through qFatal rather than returning, so
    // callers check nothing.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
}

QByteArray PackageSandbox::randomBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    // The generator is seeded with seed, so the same seed and size repeat the same words;
    // fillRange writes size / 4 whole 32-bit words.
    random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

QByteArray PackageSandbox::readFile(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file reads as the marker "<missing>", which snapshots compare like
    // any content.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QMap<QString, QString> PackageSandbox::snapshot(const QString &dir)
{
    QMap<QString, QString> entries = fullSnapshot(dir);
    for (auto entry = entries.begin(); entry != entries.end();) {
        // Only the first path component is tested, so a staging directory and everything below it
        // go, while a staging-like name deeper down is kept.
        if (InstallJournal::isStagingName(entry.key().section(u'/', 0, 0)))
            entry = entries.erase(entry);
        else
            ++entry;
    }
    return entries;
}

QString PackageSandbox::stagingArea(const QString &root)
{
    const QStringList found =
        QDir(root).entryList({QStringLiteral(".wiro-update-staging-*")}, QDir::Dirs | QDir::Hidden);
    return found.size() == 1 ? QDir(root).filePath(found.first()) : QString();
}

QMap<QString, QString> PackageSandbox::fullSnapshot(const QString &dir)
{
    QMap<QString, QString> entries;
    QDirIterator walk(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QFileInfo entry(walk.next());
        const QString relative = QDir(dir).relativeFilePath(entry.filePath());
        // Judged by the first path component, so the state directory and everything below it are
        // skipped.
        if (InstallationState::isStateName(relative.section(u'/', 0, 0)))
            continue;
        // Links are tested first because QFileInfo's isDir and isFile follow the link; otherwise a
        // link would be described by its target.
        if (entry.isSymLink())
            entries.insert(relative, QStringLiteral("link to ") + entry.symLinkTarget());
        else if (entry.isDir())
            entries.insert(relative, QStringLiteral("directory"));
        else if (!entry.isFile())
            entries.insert(relative, QStringLiteral("special file"));
        else
            // One arg() call: a "%1" in the content must stay as it is.
            entries.insert(relative, QStringLiteral("file %1 mode %2")
                                         .arg(QString::fromLatin1(readFile(entry.filePath())),
                                              QString::number(int(entry.permissions()), 16)));
    }
    return entries;
}
