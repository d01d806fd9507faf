/*
 * Opens the directory as one descriptor, so a file, or a link at the end when followLast is false,
 * is refused at the open, then reads every entry through readdir.
 */
#include "DirectoryListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool DirectoryListing::read(const QByteArray &path, QList<Entry> &entries, bool followLast)
{
    const int descriptor = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                                                        (followLast ? 0 : O_NOFOLLOW));
    if (descriptor < 0)
        return false;
    DIR *directory = ::fdopendir(descriptor);
    if (!directory) {
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return false;
    }
    // readdir returns null both at the end and on failure: errno is cleared before each call so
    // that what is left after the loop tells the two apart.
    errno = 0;
    while (const dirent *entry = ::readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            entries.append({QByteArray(entry->d_name), entry->d_type, entry->d_ino});
        errno = 0;
    }
    const int error = errno;
    ::closedir(directory);
    errno = error;
    return error == 0;
}
