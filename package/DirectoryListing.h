#pragma once

#include <QByteArray>
#include <QList>

#include <sys/types.h>

// The entries of one directory as the directory itself records them: names with their types
// and inode numbers, read in a few calls whatever their number, without a look at each entry.
class DirectoryListing
{
public:
    struct Entry
    {
        QByteArray name;
        // A DT_ constant of <dirent.h>; DT_UNKNOWN where the file system does not say.
        unsigned char type = 0;
        ino_t inode = 0;
    };

    // Lists the directory at path, "." and ".." left out. Links on the way to it are followed,
    // the last part's included unless followLast is false (then a link there is refused, as a
    // file is). False with errno set when it cannot be listed.
    static bool read(const QByteArray &path, QList<Entry> &entries, bool followLast = true);
};
