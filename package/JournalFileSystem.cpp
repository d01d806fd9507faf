/*
 * Thin wrappers over the POSIX calls the journal needs, plus composite helpers that go through
 * those wrappers rather than the system directly. posix() hands every caller one shared
 * BatchingFileSystem.
 */
#include "JournalFileSystem.h"

#include "package/BatchingFileSystem.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

JournalFileSystem::~JournalFileSystem() = default;

JournalFileSystem &JournalFileSystem::posix()
{
    // A function-local static: made once, on the first call, and shared by every caller for the
    // rest of the process.
    static BatchingFileSystem real;
    return real;
}

int JournalFileSystem::open(const QByteArray &path, int flags, mode_t mode)
{
    // O_CLOEXEC is always added, so the descriptors this opens are not inherited across exec.
    return ::open(path.constData(), flags | O_CLOEXEC, mode);
}

ssize_t JournalFileSystem::write(int descriptor, const char *data, size_t size)
{
    return ::write(descriptor, data, size);
}

int JournalFileSystem::fsync(int descriptor)
{
    return ::fsync(descriptor);
}

int JournalFileSystem::fdatasync(int descriptor)
{
    return ::fdatasync(descriptor);
}

int JournalFileSystem::ftruncate(int descriptor, off_t size)
{
    return ::ftruncate(descriptor, size);
}

int JournalFileSystem::fchmod(int descriptor, mode_t mode)
{
    return ::fchmod(descriptor, mode);
}

int JournalFileSystem::close(int descriptor)
{
    return ::close(descriptor);
}

int JournalFileSystem::syncfs(int descriptor)
{
    return ::syncfs(descriptor);
}

int JournalFileSystem::startWriteback(int descriptor)
{
    // Offset 0 and length 0 cover the whole file. The call only starts writeback and does not wait
    // for it, so it makes nothing durable.
    return ::sync_file_range(descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int JournalFileSystem::mkdir(const QByteArray &path, mode_t mode)
{
    return ::mkdir(path.constData(), mode);
}

int JournalFileSystem::rmdir(const QByteArray &path)
{
    return ::rmdir(path.constData());
}

int JournalFileSystem::unlink(const QByteArray &path)
{
    return ::unlink(path.constData());
}

int JournalFileSystem::rename(const QByteArray &from, const QByteArray &to)
{
    return ::rename(from.constData(), to.constData());
}

int JournalFileSystem::link(const QByteArray &from, const QByteArray &to)
{
    return ::link(from.constData(), to.constData());
}

void JournalFileSystem::writeBackAndClose(const QList<int> &descriptors)
{
    for (const int descriptor : descriptors) {
        startWriteback(descriptor);
        // The errors of both calls are ignored.
        close(descriptor);
    }
}

QList<int> JournalFileSystem::unlinkEach(const QList<QByteArray> &paths)
{
    QList<int> errors;
    errors.reserve(paths.size());
    for (const QByteArray &path : paths)
        errors << (unlink(path) == 0 ? 0 : errno);
    return errors;
}

bool JournalFileSystem::writeAll(int descriptor, const QByteArray &data)
{
    for (qsizetype written = 0; written < data.size();) {
        const ssize_t result = write(descriptor, data.constData() + written,
                                     static_cast<size_t>(data.size() - written));
        if (result < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as a failure, so a stuck descriptor cannot loop forever.
        // Empty data returns true without any write.
        if (result <= 0)
            return false;
        written += result;
    }
    return true;
}

bool JournalFileSystem::syncDirectory(const QByteArray &path)
{
    const int descriptor = open(path, O_RDONLY | O_DIRECTORY);
    if (descriptor < 0)
        return false;
    // fsync on the directory makes its entries, such as renames and links, durable.
    const bool synced = fsync(descriptor) == 0;
    close(descriptor);
    return synced;
}
