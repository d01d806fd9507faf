#include "ConfinedDirectory.h"

#include <QDir>
#include <QFileInfo>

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
    // The path's last part is never followed: it is replaced or removed as it stands. Its
    // nearest existing ancestor must still lie inside the directory once links are resolved.
    const QString parent = QFileInfo(cleanedPath).path();
    const auto known = directoryStaysInside.constFind(parent);
    if (known != directoryStaysInside.cend())
        return *known;
    const bool inside = ancestorStaysInside(parent);
    directoryStaysInside.insert(parent, inside);
    return inside;
}

bool ConfinedDirectory::ancestorStaysInside(const QString &directory) const
{
    QString ancestor = directory;
    while (ancestor != root && !QFileInfo::exists(ancestor))
        ancestor = QFileInfo(ancestor).path();
    if (!QFileInfo::exists(ancestor))
        return true; // nothing of the directory exists yet, so no link can lead out of it
    const QString canonicalAncestor = QFileInfo(ancestor).canonicalFilePath();
    if (canonicalRootPath().isEmpty() || canonicalAncestor.isEmpty())
        return false;
    return canonicalAncestor == canonicalRootPath() ||
           isBelow(canonicalAncestor, canonicalRootPath());
}
