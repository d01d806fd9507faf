#pragma once

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

// The update server's log on standard error, written by a thread of its own so that a log
// nobody drains never holds up the server: lines wait in a bounded queue, and when the queue
// is full new lines are dropped and counted; the count is written once lines flow again.
class ServerLog
{
public:
    static constexpr qsizetype queuedBytesLimit = 256 * 1024;
    static constexpr qsizetype longestLine = 1024;

    // The process's one log, started on first use.
    static ServerLog &instance();
    ~ServerLog();
    ServerLog(const ServerLog &) = delete;
    ServerLog &operator=(const ServerLog &) = delete;

    // Queues "wiro-update-server: " + text, cut to longestLine; never waits on standard error.
    void write(const QByteArray &text);
    // Waits at most this long for the queue to reach standard error; false if it did not.
    bool flush(int waitMs);
    std::uint64_t droppedLines() const;

private:
    ServerLog();
    void writeQueued();
    bool writeOut(const QByteArray &bytes);

    mutable std::mutex lock;
    std::condition_variable queued;
    std::condition_variable drained;
    std::deque<QByteArray> lines;
    qsizetype queuedBytes = 0;
    std::uint64_t dropped = 0;
    std::uint64_t droppedReported = 0;
    bool writing = false;
    int flushing = 0;
    bool stopping = false;
    std::thread writer;
};
