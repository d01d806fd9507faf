#pragma once

#include <QString>
#include <QStringList>

// A directory that only the user running the updater can reach, held open by its descriptor
// from the moment it is checked: every file in it is created, read and removed relative to that
// descriptor, never by path, so that nobody can plant, replace or change a package between its
// verification and its installation, not even by putting another directory in its place.
class PrivateDirectory
{
public:
    PrivateDirectory() = default;
    // Closes the directory; a fresh one of this run is removed once empty.
    ~PrivateDirectory();
    PrivateDirectory(const PrivateDirectory &) = delete;
    PrivateDirectory &operator=(const PrivateDirectory &) = delete;

    // Opens "wupdates" in the temporary location when it is private already (a real directory,
    // not a link, owned by this user, mode 0700) or can be made so, else a fresh private
    // directory beside it. A temporary location that someone else could change (a directory on
    // its way that others may write without the sticky bit, or that belongs to another user
    // but root) is not used: the directory is then made in the private location. False when no
    // directory can be had.
    bool open(const QString &temporaryLocation, const QString &privateLocation);
    bool isOpen() const { return descriptor >= 0; }
    // Where it stood when opened, ending with "/": for messages only.
    const QString &path() const { return location; }

    // A new file of this name in the directory, for writing and reading, mode 0600, in place of
    // any entry of that name; -1 when it cannot be made.
    int createFile(const QString &name) const;
    // The file of this name, as this user left it there (a regular file with no other name,
    // not a link, owned by this user), open for reading and writing; -1 when there is none.
    int openFile(const QString &name) const;
    // Renames an entry of the directory, in place of any entry of the new name.
    bool renameFile(const QString &from, const QString &to) const;
    // The names of the entries in the directory.
    QStringList fileNames() const;
    // Removes the entry of this name, as it stands: a link is removed as a link.
    void removeFile(const QString &name) const;
    // Whether files left in it are found by the next run: false for a fresh directory of this
    // run, which goes with it.
    bool lasts() const { return isOpen() && !fresh; }

    // Whether nobody but this user (and root) can change what the path names: no directory on
    // its way may be written by others without the sticky bit, or belong to someone else.
    static bool isSafeLocation(const QString &path);

private:
    bool claim(const QString &wanted);

    int descriptor = -1;
    QString location;
    bool fresh = false;
};
