#pragma once

#include <QByteArray>
#include <QList>

#include <sys/types.h>

// The calls through which an installation changes the disk: creating, writing, flushing,
// renaming, linking and removing files and directories of the staging areas, the installation
// and its state. Each mirrors its POSIX call (-1 with errno on failure). The default one makes
// the real calls, and hands the calls on many files to the kernel at once where it can; a test
// puts one in its place that records the calls (to replay the states a power cut can leave) or
// makes one of them fail. Calls that only read the disk are made
// directly. While a package is unpacked, two threads create, write and close its files at once:
// open, write, fchmod, startWriteback and close must allow that.
class JournalFileSystem
{
public:
    virtual ~JournalFileSystem();

    // The real calls.
    static JournalFileSystem &posix();

    virtual int open(const QByteArray &path, int flags, mode_t mode = 0);
    virtual ssize_t write(int descriptor, const char *data, size_t size);
    virtual int fsync(int descriptor);
    virtual int fdatasync(int descriptor);
    virtual int ftruncate(int descriptor, off_t size);
    virtual int fchmod(int descriptor, mode_t mode);
    virtual int close(int descriptor);
    // Flushes the whole file system that holds the descriptor's file.
    virtual int syncfs(int descriptor);
    // Starts writing the file's data to disk, without waiting: a later flush finds it written.
    // A hint that changes nothing a power cut can leave.
    virtual int startWriteback(int descriptor);
    virtual int mkdir(const QByteArray &path, mode_t mode);
    virtual int rmdir(const QByteArray &path);
    virtual int unlink(const QByteArray &path);
    virtual int rename(const QByteArray &from, const QByteArray &to);
    virtual int link(const QByteArray &from, const QByteArray &to);

    // Starts the writeback of each written file (startWriteback) and then closes it (close),
    // for many files at once.
    virtual void writeBackAndClose(const QList<int> &descriptors);
    // Removes each path as unlink does; for each, 0 when it was removed, else its errno.
    virtual QList<int> unlinkEach(const QList<QByteArray> &paths);

    // Writes all of data, going on after short writes and interruptions; false on failure.
    bool writeAll(int descriptor, const QByteArray &data);
    // Flushes a directory's entries to disk: what was created, renamed, linked or removed in it.
    bool syncDirectory(const QByteArray &path);
};
