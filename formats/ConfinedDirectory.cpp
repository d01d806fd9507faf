#include "ConfinedDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

ConfinedDirectory::ConfinedDirectory(const QString &rootDirectory)
    : root(QDir::cleanPath(QFileInfo(rootDirectory).absoluteFilePath()))
{
}

QString ConfinedDirectory::resolve(const QString &relative) const
{
    QString cleaned = QDir::cleanPath(root + u'/' + relative);
    if (!isBelow(cleaned, root) || !staysInsideOnDisk(cleaned))
        return QString();
    return cleaned;
}

QString ConfinedDirectory::resolveFollowingLinks(const QString &relative) const
{
    const QString path = resolve(relative);
    QString canonical = path.isEmpty() ? QString() : QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty() || canonicalRootPath().isEmpty() ||
        !isBelow(canonical, canonicalRootPath()))
        return QString();
    return canonical;
}

const QString &ConfinedDirectory::canonicalRootPath() const
{
    if (canonicalRoot.isEmpty())
        canonicalRoot = QFileInfo(root).canonicalFilePath();
    return canonicalRoot;
}

bool ConfinedDirectory::isBelow(const QString &cleanedPath, const QString &directory) const
{
    // Compared as paths: "/opt/wiro-evil" is not below "/opt/wiro".
    const QString prefix = directory.endsWith(u'/') ? directory : directory + u'/';
    return cleanedPath.startsWith(prefix) && cleanedPath.size() > prefix.size();
}

bool ConfinedDirectory::staysInsideOnDisk(const QString &cleanedPath) const
{
    // The path's last part is never followed: it is replaced or removed as it stands. Every
    // directory above it must still lie inside the directory once links are resolved.
    return staysInside(QFileInfo(cleanedPath).path());
}

bool ConfinedDirectory::staysInside(const QString &directory) const
{
    if (directory == root)
        return true;
    const auto known = directoryStaysInside.constFind(directory);
    if (known != directoryStaysInside.cend())
        return *known;
    // A directory is looked at once: one that is no link stays inside as its parent does; a
    // link must lead inside; what does not exist yet (a dangling link included) cannot lead
    // anywhere, and is judged by its parent.
    struct stat status
    {
    };
    bool inside = false;
    const QByteArray encoded = QFile::encodeName(directory);
    if (::lstat(encoded.constData(), &status) == 0 && S_ISLNK(status.st_mode) &&
        ::stat(encoded.constData(), &status) == 0) {
        const QString canonical = QFileInfo(directory).canonicalFilePath();
        inside = !canonicalRootPath().isEmpty() && !canonical.isEmpty() &&
                 (canonical == canonicalRootPath() || isBelow(canonical, canonicalRootPath()));
    } else {
        inside = staysInside(QFileInfo(directory).path());
    }
    directoryStaysInside.insert(directory, inside);
    return inside;
}
