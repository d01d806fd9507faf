#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

// The connections of a TCP server, served on a thread of its own by one epoll loop, whose
// cost does not grow with the connections that merely wait. Each connection carries one
// request and one reply, then closes. Every connection is bounded: a request by its length and
// by the time it may take to arrive, a reply by the time the client may go without reading any
// of it, and the server by the number of connections it holds at once; beyond that number,
// and when the process runs out of descriptors, new connections wait in the listen backlog.
class ServerLoop
{
public:
    static constexpr int listenBacklog = 4096;

    struct Limits
    {
        // From the connection until the request is whole.
        int readMs = 10000;
        // Without a byte of the reply taken by the client.
        int sendMs = 60000;
        int connections = 16384;
    };

    // What a connection is answered with: bytes that may share their memory with others, then
    // optionally a stretch of a file, at a limited rate when bytesPerSecond is set.
    struct Reply
    {
        QList<QByteArray> pieces;
        // Taken over by the loop, which closes it.
        int file = -1;
        qint64 offset = 0;
        qint64 length = 0;
        qint64 bytesPerSecond = 0;
    };

    // Called with the bytes received so far whenever more arrive, and once more with ended set
    // when the client sent nothing for the read limit, closed its side, or filled the longest
    // request. A reply answers the connection; nullopt waits for more, or once ended closes the
    // connection unanswered. The peer is the client's address, for the log.
    using Handler = std::function<std::optional<Reply>(const QByteArray &received, bool ended,
                                                       const QByteArray &peer)>;
    using Log = std::function<void(const QByteArray &line)>;

    ServerLoop();
    ~ServerLoop();
    ServerLoop(const ServerLoop &) = delete;
    ServerLoop &operator=(const ServerLoop &) = delete;

    // Before start(). The connection limit is lowered to what the descriptors allow.
    void setLimits(const Limits &newLimits) { limits = newLimits; }
    void setLog(Log newLog) { log = std::move(newLog); }

    // Listens on a port (0: a free one) for requests of at most longestRequest bytes. A send
    // buffer bounds what the kernel holds of each reply (0 leaves it to the kernel, which
    // lets it grow to megabytes for a client that does not read). False with errorString()
    // set when the port cannot be opened.
    bool listen(const QHostAddress &address, quint16 port, qsizetype longestRequest, int sendBuffer,
                Handler handler);
    quint16 port(int listener) const;
    const QString &errorString() const { return error; }

    // Serves the ports listened on until stop() or destruction.
    bool start();
    void stop();

    // The connections held now.
    int connectionCount() const { return held.load(std::memory_order_relaxed); }

private:
    struct Listener;
    struct Connection;

    void run();
    void acceptFrom(Listener &listener, qint64 now);
    void receive(Connection &connection, qint64 now);
    void answer(Connection &connection, std::optional<Reply> reply, bool ended, qint64 now);
    void send(Connection &connection, qint64 now);
    void finish(Connection &connection, qint64 now);
    void drain(Connection &connection);
    void close(Connection &connection);
    void watch(Connection &connection, uint32_t events);
    void armListeners(bool armed);
    void tick(qint64 now);

    Limits limits;
    Log log;
    QString error;
    std::vector<std::unique_ptr<Listener>> listeners;
    // Indexed by descriptor.
    std::vector<std::unique_ptr<Connection>> connections;
    std::atomic<int> held{0};
    int connectionLimit = 0;
    int poll = -1;
    int wake = -1;
    bool listenersArmed = true;
    qint64 acceptPausedUntil = 0;
    std::atomic<bool> stopping{false};
    std::thread thread;
};
