#include "BatchingFileSystem.h"

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>

namespace {

// The result of an entry that the kernel did not carry out: it is made by a call of its own.
constexpr int notTaken = INT_MIN;

// A ring per thread: the staging area is written by two threads at once.
class Ring
{
public:
    using Prepare = std::function<void(io_uring_sqe *entry, qsizetype operation, int step)>;

    Ring()
    {
        ready = io_uring_queue_init(size, &ring, 0) == 0;
        if (ready) {
            // The calls all go to one disk: a few kernel workers serve them as well as many.
            unsigned int workers[2] = {4, 4};
            io_uring_register_iowq_max_workers(&ring, workers);
        }
    }
    ~Ring()
    {
        if (ready)
            io_uring_queue_exit(&ring);
    }
    Ring(const Ring &) = delete;
    Ring &operator=(const Ring &) = delete;

    // Hands operations of steps linked entries each to the kernel, as many at a time as the ring
    // holds, and returns each entry's result: a value or -errno as the kernel gave it, notTaken
    // for an entry that it did not take.
    QList<int> run(qsizetype operations, int steps, const Prepare &prepare)
    {
        QList<int> results(operations * steps, notTaken);
        for (qsizetype first = 0; ready && first < operations;) {
            int queued = 0;
            qsizetype operation = first;
            for (; operation < operations && io_uring_sq_space_left(&ring) >= unsigned(steps);
                 ++operation) {
                for (int step = 0; step < steps; ++step) {
                    io_uring_sqe *entry = io_uring_get_sqe(&ring);
                    prepare(entry, operation, step);
                    io_uring_sqe_set_data64(entry, quint64(operation * steps + step));
                    ++queued;
                }
            }
            // The kernel takes the entries in order, and carries out every one it took, even one
            // whose result cannot be read: it is never made again.
            const int taken = qMax(0, io_uring_submit_and_wait(&ring, unsigned(queued)));
            for (int entry = 0; entry < taken; ++entry)
                results[first * steps + entry] = 0;
            for (int reaped = 0; reaped < taken;) {
                io_uring_cqe *completion = nullptr;
                const int waited = io_uring_wait_cqe(&ring, &completion);
                if (waited == -EINTR)
                    continue;
                if (waited < 0)
                    break;
                results[qsizetype(io_uring_cqe_get_data64(completion))] = completion->res;
                io_uring_cqe_seen(&ring, completion);
                ++reaped;
            }
            // Entries left in the ring would be carried out by whichever submission came next:
            // the ring goes, and its calls are made one by one from now on.
            if (taken < queued) {
                io_uring_queue_exit(&ring);
                ready = false;
            }
            first = operation;
        }
        return results;
    }

private:
    static constexpr unsigned int size = 64;
    io_uring ring{};
    bool ready = false;
};

Ring &ringOfThisThread()
{
    thread_local Ring ring;
    return ring;
}

// A kernel that does not know the operation answers EINVAL, which the calls themselves never
// give here: the call is then made directly.
bool carriedOut(int result)
{
    return result != notTaken && result != -EINVAL;
}

} // namespace

void BatchingFileSystem::writeBackAndClose(const QList<int> &descriptors)
{
    // A file is closed after its writeback started, whether that hint was taken or not.
    const QList<int> results = ringOfThisThread().run(
        descriptors.size(), 2, [&descriptors](io_uring_sqe *entry, qsizetype index, int step) {
            if (step == 0) {
                io_uring_prep_sync_file_range(entry, descriptors.at(index), 0, 0,
                                              SYNC_FILE_RANGE_WRITE);
                entry->flags |= IOSQE_IO_HARDLINK;
            } else {
                io_uring_prep_close(entry, descriptors.at(index));
            }
        });
    for (qsizetype index = 0; index < descriptors.size(); ++index) {
        if (!carriedOut(results.at(2 * index + 1)))
            JournalFileSystem::writeBackAndClose({descriptors.at(index)});
    }
}

QList<int> BatchingFileSystem::unlinkEach(const QList<QByteArray> &paths)
{
    QList<int> errors = ringOfThisThread().run(
        paths.size(), 1, [&paths](io_uring_sqe *entry, qsizetype index, int) {
            io_uring_prep_unlinkat(entry, AT_FDCWD, paths.at(index).constData(), 0);
        });
    for (qsizetype index = 0; index < paths.size(); ++index) {
        if (carriedOut(errors.at(index)))
            errors[index] = -errors.at(index);
        else
            errors[index] = unlink(paths.at(index)) == 0 ? 0 : errno;
    }
    return errors;
}
