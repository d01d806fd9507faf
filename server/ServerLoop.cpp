/*
 * An epoll loop on a thread of its own that accepts connections, reads each request until its
 * listener's handler returns a reply or the request ends, then sends the reply's byte pieces with
 * sendmsg and an optional file with sendfile, rate-limited per tick. Connections sit in a vector
 * indexed by their descriptor and go from receiving to sending, sometimes to lingering, then to
 * closed; any step may close them. A 100 ms tick refills rate allowances, enforces deadlines and
 * re-arms listeners that were paused at the connection limit or for want of descriptors. listen()
 * comes before start(), which registers the listeners and starts the thread; stop() wakes it
 * through an eventfd and joins it.
 */
#include "ServerLoop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>

namespace {

// Also the step of rate limiting: 50000 bytes a second gives 5000 bytes per tick.
constexpr int tickMs = 100;
constexpr int eventsPerWait = 256;
// The listener stays level-triggered, so a listener left with connections waiting is reported
// again, while the other ready descriptors get their turn first.
constexpr int acceptsPerWakeup = 64;
// The most one sendfile call is asked to send.
constexpr qint64 filePiece = 1024 * 1024;
// How long a client that sent more than its request gets to read the reply before the
// connection closes: closing with unread bytes resets the connection, which may destroy the
// reply before the client reads it.
constexpr int lingerMs = 2000;
// Accepting resumes at the first tick after this, so the pause is between 100 and about 200 ms.
constexpr int pausedAcceptMs = 100;
// Descriptors kept for everything else of the process.
constexpr int spareDescriptors = 64;

qint64 monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Empty for any family but IPv4 and IPv6, since text starts zeroed.
QByteArray addressText(const sockaddr_storage &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, text,
                  sizeof text);
    } else if (address.ss_family == AF_INET6) {
        const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr;
        // IPv4 clients of a dual-stack socket read as the IPv4 addresses they are.
        if (IN6_IS_ADDR_V4MAPPED(&v6))
            inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
    return QByteArray(text);
}

} // namespace

// One per listen(); longestRequest caps what a connection may buffer, and the handler sees all of
// it each time.
struct ServerLoop::Listener
{
    int descriptor = -1;
    quint16 port = 0;
    qsizetype longestRequest = 0;
    Handler handler;
};

struct ServerLoop::Connection
{
    enum class State { Receiving, Sending, Lingering };

    int descriptor = -1;
    Listener *listener = nullptr;
    QByteArray peer;
    State state = State::Receiving;
    // The epoll mask registered now; 0 means registered but waiting for nothing, as a rate-limited
    // file does for the clock.
    uint32_t events = 0;
    QByteArray received;
    // Past it, a receiving connection is answered with what it sent, a sending one dropped
    // and a lingering one closed.
    qint64 deadline = 0;
    Reply reply;
    // The next piece to send and how much of it has gone.
    qsizetype piece = 0;
    qsizetype pieceOffset = 0;
    // Of a rate-limited file: what may still be sent until the next refill, and when.
    qint64 allowance = 0;
    qint64 nextRefill = 0;
};

ServerLoop::ServerLoop() = default;

ServerLoop::~ServerLoop()
{
    // The loop thread must be gone before the connections it uses are closed.
    stop();
    for (auto &connection : connections) {
        if (connection)
            close(*connection);
    }
    for (const auto &listener : listeners)
        ::close(listener->descriptor);
    if (poll >= 0)
        ::close(poll);
    if (wake >= 0)
        ::close(wake);
}

bool ServerLoop::listen(const QHostAddress &address, quint16 port, qsizetype longestRequest,
                        int sendBuffer, Handler handler)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    // Any becomes an IPv6 socket on the unspecified address with IPV6_V6ONLY off, so IPv4 clients
    // arrive as mapped addresses.
    const bool dualStack = address == QHostAddress::Any;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto &v4 = reinterpret_cast<sockaddr_in &>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof v4;
    } else {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        const Q_IPV6ADDR bytes = dualStack ? Q_IPV6ADDR{} : address.toIPv6Address();
        std::memcpy(&v6.sin6_addr, &bytes, sizeof bytes);
        length = sizeof v6;
    }
    const int descriptor =
        ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const int on = 1;
    const int off = 0;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Accepted connections inherit it.
    if (sendBuffer > 0)
        ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    // Set either way, so the system's default does not decide.
    if (storage.ss_family == AF_INET6)
        ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, dualStack ? &off : &on, sizeof on);
    if (::bind(descriptor, reinterpret_cast<sockaddr *>(&storage), length) != 0 ||
        ::listen(descriptor, listenBacklog) != 0 ||
        ::getsockname(descriptor, reinterpret_cast<sockaddr *>(&storage), &length) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(descriptor);
        return false;
    }
    auto listener = std::make_unique<Listener>();
    listener->descriptor = descriptor;
    // Read back by getsockname, so port 0 reports the port the system chose.
    listener->port =
        ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in &>(storage).sin_port
                                           : reinterpret_cast<sockaddr_in6 &>(storage).sin6_port);
    listener->longestRequest = longestRequest;
    listener->handler = std::move(handler);
    listeners.push_back(std::move(listener));
    return true;
}

quint16 ServerLoop::port(int listener) const
{
    // 0 for an index past the listeners.
    return listener < int(listeners.size()) ? listeners[size_t(listener)]->port : 0;
}

bool ServerLoop::start()
{
    poll = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (poll < 0 || wake < 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    epoll_event event{};
    // Level-triggered, and data.fd is what run() dispatches on.
    event.events = EPOLLIN;
    event.data.fd = wake;
    epoll_ctl(poll, EPOLL_CTL_ADD, wake, &event);
    for (const auto &listener : listeners) {
        event.data.fd = listener->descriptor;
        epoll_ctl(poll, EPOLL_CTL_ADD, listener->descriptor, &event);
    }
    // A connection sending a file holds two descriptors.
    rlimit descriptors{};
    getrlimit(RLIMIT_NOFILE, &descriptors);
    // Example: a limit of 1024 descriptors gives (1024 - 64) / 2 = 480 connections; a limit of 64
    // or less gives 1.
    const rlim_t usable = descriptors.rlim_cur > rlim_t(spareDescriptors)
                              ? (descriptors.rlim_cur - spareDescriptors) / 2
                              : 1;
    connectionLimit = int(std::min<rlim_t>(rlim_t(limits.connections), usable));
    if (connectionLimit < limits.connections && log)
        log("connections held at once: " + QByteArray::number(connectionLimit) + ", not " +
            QByteArray::number(limits.connections) +
            ", for the descriptors the process may "
            "open (" +
            QByteArray::number(qulonglong(descriptors.rlim_cur)) + ")");
    thread = std::thread([this] { run(); });
    return true;
}

void ServerLoop::stop()
{
    if (!thread.joinable())
        return;
    stopping = true;
    const uint64_t one = 1;
    // Waking epoll_wait lets the loop see stopping at once instead of at the next tick.
    [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
    thread.join();
}

void ServerLoop::run()
{
    // A client that went away gives EPIPE here rather than a signal that ends the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    epoll_event events[eventsPerWait];
    qint64 nextTick = monotonicMs() + tickMs;
    while (!stopping) {
        // Waits at most until the next tick, so ticks come about every 100 ms even without
        // traffic.
        const int ready = epoll_wait(poll, events, eventsPerWait,
                                     int(std::max<qint64>(0, nextTick - monotonicMs())));
        const qint64 now = monotonicMs();
        for (int i = 0; i < ready; ++i) {
            const int descriptor = events[i].data.fd;
            if (descriptor == wake)
                continue;
            const auto listener =
                std::find_if(listeners.begin(), listeners.end(),
                             [descriptor](const auto &l) { return l->descriptor == descriptor; });
            if (listener != listeners.end()) {
                acceptFrom(**listener, now);
                continue;
            }
            // A slot emptied earlier in this batch of events is skipped.
            if (size_t(descriptor) >= connections.size() || !connections[size_t(descriptor)])
                continue;
            Connection &connection = *connections[size_t(descriptor)];
            // A connection that failed, while it waits for nothing that would show it.
            if ((events[i].events & (EPOLLERR | EPOLLHUP)) && connection.events == 0) {
                close(connection);
                continue;
            }
            switch (connection.state) {
            case Connection::State::Receiving:
                receive(connection, now);
                break;
            case Connection::State::Sending:
                send(connection, now);
                break;
            case Connection::State::Lingering:
                drain(connection);
                break;
            }
        }
        if (now >= nextTick) {
            tick(now);
            nextTick = now + tickMs;
        }
    }
}

void ServerLoop::acceptFrom(Listener &listener, qint64 now)
{
    for (int accepted = 0; accepted < acceptsPerWakeup; ++accepted) {
        // At the limit the listeners go silent; close() arms them again.
        if (held.load(std::memory_order_relaxed) >= connectionLimit) {
            armListeners(false);
            return;
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int descriptor = accept4(listener.descriptor, reinterpret_cast<sockaddr *>(&address),
                                       &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: a level-triggered listener would report the waiting
                // connection at once again, so accepting pauses a moment.
                if (log && acceptPausedUntil == 0)
                    log("accepting paused: out of descriptors with " +
                        QByteArray::number(held.load()) + " connections held");
                // tick() ends the pause and re-arms the listeners.
                acceptPausedUntil = now + pausedAcceptMs;
                armListeners(false);
            }
            return; // EAGAIN, or a connection that went away before it was accepted
        }
        // The vector grows to the highest descriptor so far and never shrinks.
        if (size_t(descriptor) >= connections.size())
            connections.resize(size_t(descriptor) + 1);
        auto connection = std::make_unique<Connection>();
        connection->descriptor = descriptor;
        connection->listener = &listener;
        connection->peer = addressText(address);
        connection->deadline = now + limits.readMs;
        Connection &added = *connection;
        connections[size_t(descriptor)] = std::move(connection);
        held.fetch_add(1, std::memory_order_relaxed);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = descriptor;
        epoll_ctl(poll, EPOLL_CTL_ADD, descriptor, &event);
        added.events = EPOLLIN;
        // The request has often arrived with the connection.
        receive(added, now);
    }
}

void ServerLoop::receive(Connection &connection, qint64 now)
{
    char buffer[16 * 1024];
    bool ended = false;
    bool arrived = false;
    const qsizetype longest = connection.listener->longestRequest;
    while (!ended) {
        // Capped so received never exceeds longestRequest; reaching it counts as the end of the
        // request.
        const qsizetype room =
            std::min<qsizetype>(qsizetype(sizeof buffer), longest - connection.received.size());
        const ssize_t length = ::recv(connection.descriptor, buffer, size_t(room), 0);
        if (length > 0) {
            connection.received.append(buffer, length);
            arrived = true;
            ended = connection.received.size() >= longest;
        } else if (length == 0) {
            ended = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            break;
        } else {
            close(connection);
            return;
        }
    }
    // Nothing new and no end: wait for the next readiness.
    if (!arrived && !ended)
        return;
    // The handler sees everything received so far each time; no reply means wait for more, or
    // close once the request has ended.
    answer(connection, connection.listener->handler(connection.received, ended, connection.peer),
           ended, now);
}

void ServerLoop::answer(Connection &connection, std::optional<Reply> reply, bool ended, qint64 now)
{
    if (!reply) {
        if (ended)
            close(connection);
        return;
    }
    // The request is no longer needed once a reply exists.
    connection.received = QByteArray();
    connection.reply = std::move(*reply);
    connection.state = Connection::State::Sending;
    connection.deadline = now + limits.sendMs;
    // Whole bytes per tick: 5 bytes a second gives 0 here, and the file waits for the first
    // refill, which gives at least 1.
    connection.allowance = connection.reply.bytesPerSecond * tickMs / 1000;
    connection.nextRefill = now + tickMs;
    send(connection, now);
}

void ServerLoop::send(Connection &connection, qint64 now)
{
    Reply &reply = connection.reply;
    while (connection.piece < reply.pieces.size()) {
        // At most 64 pieces per sendmsg; only the first starts at pieceOffset.
        iovec vectors[64];
        int count = 0;
        qsizetype offset = connection.pieceOffset;
        for (qsizetype i = connection.piece; i < reply.pieces.size() && count < 64; ++i) {
            const QByteArray &piece = reply.pieces.at(i);
            vectors[count].iov_base = const_cast<char *>(piece.constData() + offset);
            vectors[count].iov_len = size_t(piece.size() - offset);
            ++count;
            offset = 0;
        }
        msghdr message{};
        message.msg_iov = vectors;
        message.msg_iovlen = size_t(count);
        ssize_t sent = ::sendmsg(connection.descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                watch(connection, EPOLLOUT);
                return;
            }
            close(connection);
            return;
        }
        // Any progress moves the deadline, so sendMs bounds a stall, not the whole transfer.
        connection.deadline = now + limits.sendMs;
        // Spreads what was sent over the pieces: with pieces of 100 and 50 bytes and 120 sent,
        // piece becomes 1 and pieceOffset 20.
        while (sent > 0) {
            const qsizetype left =
                reply.pieces.at(connection.piece).size() - connection.pieceOffset;
            if (sent < left) {
                connection.pieceOffset += sent;
                sent = 0;
            } else {
                sent -= left;
                ++connection.piece;
                connection.pieceOffset = 0;
            }
        }
    }
    // The file goes only after every piece has gone.
    while (reply.file >= 0 && reply.length > 0) {
        qint64 piece = std::min(reply.length, filePiece);
        if (reply.bytesPerSecond > 0) {
            if (connection.allowance == 0) {
                // Registered with no events; tick() refills the allowance and calls send() again.
                watch(connection, 0); // until the clock refills the allowance
                return;
            }
            piece = std::min(piece, connection.allowance);
        }
        // A copy, since sendfile moves it; reply.offset advances by what was sent instead.
        off_t offset = reply.offset;
        const ssize_t sent = ::sendfile(connection.descriptor, reply.file, &offset, size_t(piece));
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno == EAGAIN) {
            watch(connection, EPOLLOUT);
            return;
        }
        // An error, or a file that ended early: the client sees a short body and retries.
        if (sent <= 0) {
            close(connection);
            return;
        }
        reply.offset += sent;
        reply.length -= sent;
        if (reply.bytesPerSecond > 0)
            connection.allowance -= sent;
        connection.deadline = now + limits.sendMs;
    }
    // Both pieces and file are done.
    finish(connection, now);
}

void ServerLoop::finish(Connection &connection, qint64 now)
{
    if (connection.reply.file >= 0) {
        ::close(connection.reply.file);
        connection.reply.file = -1;
    }
    connection.reply.pieces.clear();
    char scratch[512];
    // A probe for bytes the client sent past its request; nothing waiting, an end or an error lets
    // the connection close at once.
    const ssize_t pending = ::recv(connection.descriptor, scratch, sizeof scratch, MSG_DONTWAIT);
    if (pending <= 0) {
        close(connection);
        return;
    }
    ::shutdown(connection.descriptor, SHUT_WR);
    connection.state = Connection::State::Lingering;
    connection.deadline = now + lingerMs;
    watch(connection, EPOLLIN);
}

// Discards what arrives until the client closes or an error comes; tick() closes it at the
// lingering deadline.
void ServerLoop::drain(Connection &connection)
{
    char scratch[4096];
    for (;;) {
        const ssize_t length = ::recv(connection.descriptor, scratch, sizeof scratch, 0);
        if (length > 0)
            continue;
        if (length < 0 && errno == EINTR)
            continue;
        if (length < 0 && errno == EAGAIN)
            return;
        close(connection);
        return;
    }
}

// The connection is destroyed here, so no caller may touch it afterwards.
void ServerLoop::close(Connection &connection)
{
    const int descriptor = connection.descriptor;
    if (connection.reply.file >= 0)
        ::close(connection.reply.file);
    ::close(descriptor);
    connections[size_t(descriptor)].reset();
    held.fetch_sub(1, std::memory_order_relaxed);
    // A pause for descriptors is lifted only by tick().
    if (!listenersArmed && acceptPausedUntil == 0 &&
        held.load(std::memory_order_relaxed) < connectionLimit)
        armListeners(true);
}

void ServerLoop::watch(Connection &connection, uint32_t events)
{
    // Saves an epoll_ctl when the mask does not change.
    if (connection.events == events)
        return;
    epoll_event event{};
    event.events = events;
    event.data.fd = connection.descriptor;
    epoll_ctl(poll, EPOLL_CTL_MOD, connection.descriptor, &event);
    connection.events = events;
}

void ServerLoop::armListeners(bool armed)
{
    if (listenersArmed == armed)
        return;
    for (const auto &listener : listeners) {
        epoll_event event{};
        event.events = armed ? uint32_t(EPOLLIN) : 0U;
        event.data.fd = listener->descriptor;
        // A mask of 0 keeps the listener registered but silent.
        epoll_ctl(poll, EPOLL_CTL_MOD, listener->descriptor, &event);
    }
    listenersArmed = armed;
}

void ServerLoop::tick(qint64 now)
{
    if (acceptPausedUntil != 0 && now >= acceptPausedUntil) {
        acceptPausedUntil = 0;
        if (held.load(std::memory_order_relaxed) < connectionLimit)
            armListeners(true);
    }
    for (auto &slot : connections) {
        if (!slot)
            continue;
        Connection &connection = *slot;
        // Refills only in the file phase of a rate-limited reply, once the tick is due.
        if (connection.state == Connection::State::Sending && connection.reply.bytesPerSecond > 0 &&
            now >= connection.nextRefill && connection.piece == connection.reply.pieces.size()) {
            connection.allowance =
                std::max<qint64>(1, connection.reply.bytesPerSecond * tickMs / 1000);
            connection.nextRefill = now + tickMs;
            // Waiting for the clock is not the client's fault.
            connection.deadline = std::max(connection.deadline, now + limits.sendMs);
            // A connection waiting on the clock sends at once; the deadline check waits for the
            // next tick.
            if (connection.events == 0) {
                send(connection, now);
                continue;
            }
        }
        if (now < connection.deadline)
            continue;
        switch (connection.state) {
        case Connection::State::Receiving:
            // With the request taken as ended, a handler returning no reply closes the connection.
            answer(connection,
                   connection.listener->handler(connection.received, true, connection.peer), true,
                   now);
            break;
        case Connection::State::Sending:
            if (log)
                log("dropped " + connection.peer + ": read nothing of its answer for " +
                    QByteArray::number(limits.sendMs / 1000.0) + " s");
            close(connection);
            break;
        case Connection::State::Lingering:
            close(connection);
            break;
        }
    }
}
