/*
 * Wraps each JournalFileSystem call in one mutex, makes the real call, then appends an Operation
 * describing it to the record. Calls that take a descriptor find their path through a table that
 * open fills and close empties, so each record carries the path given at open. Changes are
 * recorded only when the call succeeded. Syncs are recorded before the call, whatever it returns.
 */
#include "RecordingFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Each caller already holds the lock, and it fills the kind's extra fields through recorded.last()
// right after this call.
void RecordingFileSystem::record(Operation::Kind kind, const QByteArray &path,
                                 const QByteArray &target)
{
    Operation operation;
    operation.kind = kind;
    operation.path = path;
    operation.target = target;
    recorded.append(operation);
}

int RecordingFileSystem::open(const QByteArray &path, int flags, mode_t mode)
{
    const std::lock_guard<std::mutex> guard(lock);
    struct stat status
    {
    };
    // Checked before the open, because afterwards the file always exists. With O_CREAT, a file
    // that was already there is not recorded as a Create; it is recorded as a Truncate only if
    // O_TRUNC is also given.
    const bool existed = ::lstat(path.constData(), &status) == 0;
    const int descriptor = JournalFileSystem::open(path, flags, mode);
    if (descriptor < 0)
        return descriptor;
    // O_DIRECTORY at open is what later makes fsync record SyncDirectory rather than SyncFile.
    descriptors.insert(descriptor, {path, (flags & O_DIRECTORY) != 0});
    // A newly created file is empty, so O_TRUNC on it adds no Truncate record.
    if ((flags & O_CREAT) && !existed) {
        record(Operation::Create, path);
        recorded.last().mode = mode;
    } else if (flags & O_TRUNC) {
        record(Operation::Truncate, path);
    }
    return descriptor;
}

ssize_t RecordingFileSystem::write(int descriptor, const char *data, size_t size)
{
    const std::lock_guard<std::mutex> guard(lock);
    const ssize_t written = JournalFileSystem::write(descriptor, data, size);
    if (written > 0) {
        record(Operation::Write, descriptors.value(descriptor).path);
        // The write advanced the file position by written bytes, so it began that many bytes back.
        // For example, a position of 100 after 40 bytes gives offset 60. Only the bytes actually
        // written are kept, which may be fewer than size.
        recorded.last().offset = ::lseek(descriptor, 0, SEEK_CUR) - written;
        recorded.last().data = QByteArray(data, written);
    }
    return written;
}

int RecordingFileSystem::fsync(int descriptor)
{
    const std::lock_guard<std::mutex> guard(lock);
    // A descriptor that was never opened through this object yields an empty path and counts as a
    // file.
    const Opened opened = descriptors.value(descriptor);
    record(opened.isDirectory ? Operation::SyncDirectory : Operation::SyncFile, opened.path);
    return JournalFileSystem::fsync(descriptor);
}

int RecordingFileSystem::fdatasync(int descriptor)
{
    const std::lock_guard<std::mutex> guard(lock);
    record(Operation::SyncData, descriptors.value(descriptor).path);
    return JournalFileSystem::fdatasync(descriptor);
}

int RecordingFileSystem::ftruncate(int descriptor, off_t size)
{
    const std::lock_guard<std::mutex> guard(lock);
    const int result = JournalFileSystem::ftruncate(descriptor, size);
    if (result == 0) {
        record(Operation::Truncate, descriptors.value(descriptor).path);
        // For a Truncate, offset holds the new size. A Truncate recorded by open keeps offset 0.
        recorded.last().offset = size;
    }
    return result;
}

int RecordingFileSystem::fchmod(int descriptor, mode_t mode)
{
    const std::lock_guard<std::mutex> guard(lock);
    const int result = JournalFileSystem::fchmod(descriptor, mode);
    if (result == 0) {
        record(Operation::Chmod, descriptors.value(descriptor).path);
        recorded.last().mode = mode;
    }
    return result;
}

int RecordingFileSystem::close(int descriptor)
{
    const std::lock_guard<std::mutex> guard(lock);
    // Forgotten before closing: the kernel may give the same number to a later open, which then
    // enters its own path.
    descriptors.remove(descriptor);
    return JournalFileSystem::close(descriptor);
}

int RecordingFileSystem::syncfs(int descriptor)
{
    const std::lock_guard<std::mutex> guard(lock);
    // Recorded with the path that the descriptor was opened with, as the target of the
    // whole-file-system flush.
    record(Operation::SyncAll, descriptors.value(descriptor).path);
    return JournalFileSystem::syncfs(descriptor);
}

int RecordingFileSystem::mkdir(const QByteArray &path, mode_t mode)
{
    const std::lock_guard<std::mutex> guard(lock);
    const int result = JournalFileSystem::mkdir(path, mode);
    if (result == 0) {
        record(Operation::MakeDirectory, path);
        recorded.last().mode = mode;
    }
    return result;
}

int RecordingFileSystem::rmdir(const QByteArray &path)
{
    const std::lock_guard<std::mutex> guard(lock);
    const int result = JournalFileSystem::rmdir(path);
    if (result == 0)
        record(Operation::RemoveDirectory, path);
    return result;
}

int RecordingFileSystem::unlink(const QByteArray &path)
{
    const std::lock_guard<std::mutex> guard(lock);
    const int result = JournalFileSystem::unlink(path);
    if (result == 0)
        record(Operation::Unlink, path);
    return result;
}

int RecordingFileSystem::rename(const QByteArray &from, const QByteArray &to)
{
    const std::lock_guard<std::mutex> guard(lock);
    const int result = JournalFileSystem::rename(from, to);
    // The old name goes in path and the new name in target; link records its two names the same
    // way.
    if (result == 0)
        record(Operation::Rename, from, to);
    return result;
}

int RecordingFileSystem::link(const QByteArray &from, const QByteArray &to)
{
    const std::lock_guard<std::mutex> guard(lock);
    const int result = JournalFileSystem::link(from, to);
    if (result == 0)
        record(Operation::Link, from, to);
    return result;
}
