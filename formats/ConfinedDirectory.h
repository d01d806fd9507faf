#pragma once

#include <QHash>
#include <QString>

// A directory that paths given relative to it must not leave. Relative paths from archives and
// manifests are resolved to absolute, cleaned paths inside it; a path that would name the
// directory itself, or lie outside it lexically or through a symbolic link, is refused.
class ConfinedDirectory
{
public:
    // The root is made absolute and cleaned; it need not exist yet.
    explicit ConfinedDirectory(const QString &rootDirectory);

    const QString &path() const { return root; }

    // The absolute, cleaned path of relative below the directory, empty when refused. Leading
    // separators of relative count as doubled separators, not as the file-system root.
    QString resolve(const QString &relative) const;
    // Like resolve, but every symbolic link on the way is followed, the last part's included:
    // the canonical path of an existing entry that lies inside the directory, else empty.
    QString resolveFollowingLinks(const QString &relative) const;

private:
    bool isBelow(const QString &cleanedPath, const QString &directory) const;
    bool staysInsideOnDisk(const QString &cleanedPath) const;
    bool staysInside(const QString &directory) const;
    const QString &canonicalRootPath() const;

    QString root;
    // Resolved once the root exists; empty until then.
    mutable QString canonicalRoot;
    // Whether links keep each directory inside, as found the first time a path below it was
    // resolved: one look at the disk per directory, not per file nor per part of its path.
    mutable QHash<QString, bool> directoryStaysInside;
};
