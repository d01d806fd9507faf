#include "LoopbackClient.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

int connectTo(quint16 port, int receiveBuffer)
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return -1;
    // Set before connecting, so that the window the client offers stays that small.
    if (receiveBuffer > 0)
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

bool sendAll(int descriptor, const QByteArray &bytes)
{
    // send may take only part of the bytes, so this loops; EINTR retries, while an error or a zero
    // return gives false. MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of
    // raising SIGPIPE.
    for (qsizetype sent = 0; sent < bytes.size();) {
        const ssize_t done =
            ::send(descriptor, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        sent += done;
    }
    return true;
}

} // namespace

QByteArray LoopbackClient::exchange(quint16 port, const QByteArray &request, int waitMs)
{
    const int descriptor = connectTo(port, 0);
    if (descriptor < 0)
        return "<no connection>";
    if (!sendAll(descriptor, request)) {
        ::close(descriptor);
        return "<not sent>";
    }
    return readToTheEnd(descriptor, waitMs);
}

int LoopbackClient::sendWithoutReading(quint16 port, const QByteArray &request, int receiveBuffer)
{
    const int descriptor = connectTo(port, receiveBuffer);
    // A refused connection already yields -1 from connectTo; only a failed send leaves a
    // descriptor to close here.
    if (descriptor >= 0 && !sendAll(descriptor, request)) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

QByteArray LoopbackClient::readToTheEnd(int descriptor, int waitMs)
{
    QByteArray received;
    char buffer[64 * 1024];
    for (;;) {
        pollfd readable{descriptor, POLLIN, 0};
        // waitMs bounds each wait, not the whole read: a server that keeps sending, however
        // slowly, is read to the end, and a silence of waitMs stops the read.
        const int ready = ::poll(&readable, 1, waitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t length = ::recv(descriptor, buffer, sizeof buffer, 0);
        if (length < 0 && errno == EINTR)
            continue;
        // Zero from recv is the server's close; an error also ends the read, keeping what arrived.
        if (length <= 0)
            break;
        received.append(buffer, length);
    }
    ::close(descriptor);
    return received;
}
