#include "PrivateDirectory.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool isPrivate(const QByteArray &path)
{
    struct stat status
    {
    };
    return ::lstat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == ::geteuid() && (status.st_mode & 07777) == S_IRWXU;
}

QString withSlash(const QString &path)
{
    return path.endsWith(u'/') ? path : path + u'/';
}

} // namespace

QString PrivateDirectory::claim(const QString &path)
{
    const QString cleaned = QDir::cleanPath(path);
    const QByteArray encoded = QFile::encodeName(cleaned);
    // mkdir creates the directory with the mode or fails; it never follows a link in its place.
    if ((::mkdir(encoded.constData(), S_IRWXU) == 0 || errno == EEXIST) && isPrivate(encoded))
        return withSlash(cleaned);
    QByteArray fresh = encoded + "-XXXXXX";
    if (::mkdtemp(fresh.data()) && isPrivate(fresh))
        return withSlash(QFile::decodeName(fresh));
    return QString();
}

bool PrivateDirectory::isFresh(const QString &claimed, const QString &path)
{
    return !claimed.isEmpty() && QDir::cleanPath(claimed) != QDir::cleanPath(path);
}
