#include "ServerLog.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>

namespace {

constexpr int pollMs = 200;
// Lines go out in batches, at least this often or once this much waits: waking the writer for
// every line would cost the server a switch of threads per query.
constexpr auto batchInterval = std::chrono::milliseconds(50);
constexpr qsizetype batchBytes = 16 * 1024;
constexpr qsizetype largestBatch = 64 * 1024;

} // namespace

ServerLog &ServerLog::instance()
{
    static ServerLog log;
    return log;
}

ServerLog::ServerLog()
    : writer([this] {
          // A reader that went away gives EPIPE here rather than a signal that ends the server.
          sigset_t pipeSignal;
          sigemptyset(&pipeSignal);
          sigaddset(&pipeSignal, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
          writeQueued();
      })
{
}

ServerLog::~ServerLog()
{
    flush(1000);
    {
        const std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    queued.notify_all();
    writer.join();
}

void ServerLog::write(const QByteArray &text)
{
    QByteArray line = "wiro-update-server: " + text.left(longestLine);
    line += '\n';
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (queuedBytes + line.size() > queuedBytesLimit) {
            ++dropped;
            return;
        }
        const bool batchFull = queuedBytes < batchBytes && queuedBytes + line.size() >= batchBytes;
        queuedBytes += line.size();
        lines.push_back(std::move(line));
        if (!batchFull)
            return;
    }
    queued.notify_one();
}

bool ServerLog::flush(int waitMs)
{
    std::unique_lock<std::mutex> guard(lock);
    ++flushing;
    queued.notify_one();
    const bool flushed = drained.wait_for(guard, std::chrono::milliseconds(waitMs),
                                          [this] { return lines.empty() && !writing; });
    --flushing;
    return flushed;
}

std::uint64_t ServerLog::droppedLines() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return dropped;
}

void ServerLog::writeQueued()
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        queued.wait_for(guard, batchInterval, [this] {
            return stopping || (!lines.empty() && (flushing > 0 || queuedBytes >= batchBytes));
        });
        if (lines.empty()) {
            drained.notify_all();
            if (stopping)
                return;
            continue;
        }
        QByteArray batch;
        if (dropped > droppedReported) {
            batch = "wiro-update-server: " + QByteArray::number(dropped - droppedReported) +
                    " log lines dropped: standard error did not drain\n";
            droppedReported = dropped;
        }
        while (!lines.empty() && batch.size() < largestBatch) {
            batch += lines.front();
            queuedBytes -= lines.front().size();
            lines.pop_front();
        }
        writing = true;
        guard.unlock();
        const bool written = writeOut(batch);
        guard.lock();
        writing = false;
        if (!written) {
            // Standard error is gone or stopping found it blocked: what waits is lost.
            dropped += static_cast<std::uint64_t>(lines.size());
            droppedReported = dropped;
            lines.clear();
            queuedBytes = 0;
        }
        if (lines.empty())
            drained.notify_all();
    }
}

// Writes in pieces of at most PIPE_BUF, each once standard error can take it, so that the
// write itself never blocks; gives up when stopping finds standard error blocked.
bool ServerLog::writeOut(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        pollfd standardError{STDERR_FILENO, POLLOUT, 0};
        const int ready = ::poll(&standardError, 1, pollMs);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0) {
            const std::lock_guard<std::mutex> guard(lock);
            if (stopping)
                return false;
            continue;
        }
        if (standardError.revents & (POLLERR | POLLNVAL))
            return false;
        const size_t piece = static_cast<size_t>(qMin<qsizetype>(bytes.size() - done, PIPE_BUF));
        ssize_t written =
            ::send(STDERR_FILENO, bytes.constData() + done, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written < 0 && errno == ENOTSOCK)
            written = ::write(STDERR_FILENO, bytes.constData() + done, piece);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        done += written;
    }
    return true;
}
