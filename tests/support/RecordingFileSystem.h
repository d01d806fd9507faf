#pragma once

#include "package/JournalFileSystem.h"

#include <QByteArray>
#include <QHash>
#include <QList>

#include <mutex>

// The real file-system calls of an installation, each recorded as it is made: the changes to
// files and directories and the flushes, in order, as a crash-consistency checker replays them.
// Calls from several threads (the unpacking writes files on two) are made and recorded one at a
// time, so that the record's order is the order in which they happened.
class RecordingFileSystem : public JournalFileSystem
{
public:
    struct Operation
    {
        enum Kind {
            Create,        // path, mode: a new, empty file
            Write,         // path, offset, data
            Truncate,      // path, size
            Chmod,         // path, mode
            MakeDirectory, // path, mode
            RemoveDirectory,
            Unlink,
            Rename, // path to target
            Link,   // path to target
            SyncFile,
            SyncData,
            SyncDirectory,
            SyncAll
        };
        Kind kind;
        QByteArray path;
        QByteArray target;
        qint64 offset = 0;
        QByteArray data;
        mode_t mode = 0;
    };

    const QList<Operation> &operations() const { return recorded; }

    int open(const QByteArray &path, int flags, mode_t mode) override;
    ssize_t write(int descriptor, const char *data, size_t size) override;
    int fsync(int descriptor) override;
    int fdatasync(int descriptor) override;
    int ftruncate(int descriptor, off_t size) override;
    int fchmod(int descriptor, mode_t mode) override;
    int close(int descriptor) override;
    int syncfs(int descriptor) override;
    int mkdir(const QByteArray &path, mode_t mode) override;
    int rmdir(const QByteArray &path) override;
    int unlink(const QByteArray &path) override;
    int rename(const QByteArray &from, const QByteArray &to) override;
    int link(const QByteArray &from, const QByteArray &to) override;

private:
    struct Opened
    {
        QByteArray path;
        bool isDirectory;
    };

    void record(Operation::Kind kind, const QByteArray &path, const QByteArray &target = {});

    std::mutex lock;
    QList<Operation> recorded;
    QHash<int, Opened> descriptors;
};
