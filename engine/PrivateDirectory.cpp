/*
 * Sets up a download directory that only this user can reach. It checks that directory once
 * through an open descriptor and then does every file operation relative to that descriptor. open
 * tries the temporary location, then the private one. Each location is checked along its whole
 * path by isSafeLocation before claim opens an existing directory or makes a new one with a random
 * suffix. A directory made by mkdtemp is marked fresh: lasts reports false for it, and the
 * destructor tries to remove it.
 */
#include "PrivateDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Opens the directory itself, never a link in its place, and checks what was opened.
int openPrivate(const QByteArray &path)
{
    // O_NOFOLLOW fails when the last component is a symbolic link, and O_DIRECTORY fails on
    // anything that is not a directory.
    const int directory = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status
    {
    };
    // The 07777 mask includes the setuid, setgid and sticky bits, so a mode such as 01700 is
    // refused as well as 0755.
    if (directory >= 0 && ::fstat(directory, &status) == 0 && S_ISDIR(status.st_mode) &&
        status.st_uid == ::geteuid() && (status.st_mode & 07777) == S_IRWXU)
        return directory;
    if (directory >= 0)
        ::close(directory);
    return -1;
}

QString withSlash(const QString &path)
{
    return path.endsWith(u'/') ? path : path + u'/';
}

} // namespace

PrivateDirectory::~PrivateDirectory()
{
    if (descriptor < 0)
        return;
    ::close(descriptor);
    // A directory of this run alone goes once it is empty; a link put in its place is no
    // directory and stays.
    if (fresh)
        ::rmdir(QFile::encodeName(location).constData());
}

bool PrivateDirectory::isSafeLocation(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty())
        return false;
    // Climbs from the canonical path to the root: "/a/b", then "/a", then "/". The loop ends when
    // a path is its own parent.
    for (QString directory = canonical;; directory = QFileInfo(directory).path()) {
        struct stat status
        {
        };
        if (::stat(QFile::encodeName(directory).constData(), &status) != 0)
            return false;
        const bool othersMayWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        // A directory that others may write, such as a 1777 /tmp, is accepted only when the sticky
        // bit stops them from removing or renaming entries they do not own.
        if ((status.st_uid != 0 && status.st_uid != ::geteuid()) ||
            (othersMayWrite && !(status.st_mode & S_ISVTX)))
            return false;
        if (directory == QFileInfo(directory).path())
            return true;
    }
}

bool PrivateDirectory::claim(const QString &wanted)
{
    const QString cleaned = QDir::cleanPath(wanted);
    const QByteArray encoded = QFile::encodeName(cleaned);
    // mkdir creates the directory with the mode or fails; it never follows a link in its place.
    if (::mkdir(encoded.constData(), S_IRWXU) == 0 || errno == EEXIST) {
        descriptor = openPrivate(encoded);
        if (descriptor >= 0) {
            location = withSlash(cleaned);
            return true;
        }
    }
    // mkdtemp replaces the six X characters and makes the directory with mode 0700.
    QByteArray made = encoded + "-XXXXXX";
    if (::mkdtemp(made.data()) && (descriptor = openPrivate(made)) >= 0) {
        location = withSlash(QFile::decodeName(made));
        fresh = true;
        return true;
    }
    return false;
}

bool PrivateDirectory::open(const QString &temporaryLocation, const QString &privateLocation)
{
    if (!temporaryLocation.isEmpty() && isSafeLocation(temporaryLocation) &&
        claim(temporaryLocation + QStringLiteral("/wupdates")))
        return true;
    if (privateLocation.isEmpty())
        return false;
    // The result of mkpath is not checked: a path that still does not exist has no canonical form,
    // and isSafeLocation refuses it.
    QDir().mkpath(privateLocation);
    return isSafeLocation(privateLocation) && claim(privateLocation + QStringLiteral("/wupdates"));
}

int PrivateDirectory::createFile(const QString &name) const
{
    const QByteArray encoded = QFile::encodeName(name);
    ::unlinkat(descriptor, encoded.constData(), 0);
    return ::openat(descriptor, encoded.constData(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
}

int PrivateDirectory::openFile(const QString &name) const
{
    const int file =
        ::openat(descriptor, QFile::encodeName(name).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat status
    {
    };
    // One link only: a file that is also another of the user's files elsewhere would be
    // written through.
    if (file >= 0 && ::fstat(file, &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_uid == ::geteuid() && status.st_nlink == 1)
        return file;
    if (file >= 0)
        ::close(file);
    return -1;
}

bool PrivateDirectory::renameFile(const QString &from, const QString &to) const
{
    return ::renameat(descriptor, QFile::encodeName(from).constData(), descriptor,
                      QFile::encodeName(to).constData()) == 0;
}

QStringList PrivateDirectory::fileNames() const
{
    QStringList names;
    // A second descriptor is opened because closedir closes the one fdopendir took, while the held
    // descriptor must stay open.
    const int listed = ::openat(descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *directory = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!directory) {
        if (listed >= 0)
            ::close(listed);
        return names;
    }
    while (const dirent *entry = ::readdir(directory)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name != QStringLiteral(".") && name != QStringLiteral(".."))
            names << name;
    }
    ::closedir(directory);
    return names;
}

void PrivateDirectory::removeFile(const QString &name) const
{
    ::unlinkat(descriptor, QFile::encodeName(name).constData(), 0);
}
