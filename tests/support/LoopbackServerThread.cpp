/*
 * Runs a QTcpServer on a worker thread that reports its port through a promise, then waits up to
 * pollMs at a time for connections and hands each to the handler until stopping is set, so the
 * destructor waits at most one poll plus the running handler.
 */
#include "LoopbackServerThread.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <future>

namespace {

constexpr int pollMs = 20;

} // namespace

LoopbackServerThread::LoopbackServerThread(Handler handler)
{
    std::promise<quint16> ready;
    std::future<quint16> portFuture = ready.get_future();
    // ready is captured by reference; it stays alive because the constructor blocks on
    // portFuture.get() until set_value.
    worker = std::thread([this, &ready, handler = std::move(handler)] {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        ready.set_value(server.serverPort());
        while (!stopping) {
            if (!server.waitForNewConnection(pollMs))
                continue;
            while (QTcpSocket *client = server.nextPendingConnection()) {
                handler(*client);
                delete client;
            }
        }
    });
    listeningPort = portFuture.get();
}

LoopbackServerThread::~LoopbackServerThread()
{
    stopping = true;
    worker.join();
}
