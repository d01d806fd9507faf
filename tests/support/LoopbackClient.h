#pragma once

#include <QByteArray>
#include <QtGlobal>

// Blocking exchanges with a server on loopback through plain sockets, usable from any thread:
// for tests that talk to a server from several threads at once, or hold connections open.
class LoopbackClient
{
public:
    // Connects, sends the request and reads until the server closes the connection or
    // waitMs pass without a byte; "<no connection>" when the connection is refused.
    static QByteArray exchange(quint16 port, const QByteArray &request, int waitMs = 5000);

    // Connects with a receive buffer of about this size, sends the request and reads nothing:
    // a client that never reads its answer. The descriptor, or -1.
    static int sendWithoutReading(quint16 port, const QByteArray &request, int receiveBuffer);
    // Reads what the server sent on such a connection until it closes it or waitMs pass
    // without a byte, and closes the descriptor.
    static QByteArray readToTheEnd(int descriptor, int waitMs = 5000);
};
