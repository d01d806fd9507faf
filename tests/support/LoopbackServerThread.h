#pragma once

#include <QtGlobal>

#include <atomic>
#include <functional>
#include <thread>

class QTcpSocket;

// A TCP server on loopback, on a thread of its own, that hands each connection in turn to a
// handler: the code under test may block its own thread while it talks to the server.
class LoopbackServerThread
{
public:
    using Handler = std::function<void(QTcpSocket &client)>;

    // Listens on a free port before it returns.
    explicit LoopbackServerThread(Handler handler);
    // Stops serving once the handler has returned; handlers watch isStopping() to return soon.
    ~LoopbackServerThread();
    LoopbackServerThread(const LoopbackServerThread &) = delete;
    LoopbackServerThread &operator=(const LoopbackServerThread &) = delete;

    quint16 port() const { return listeningPort; }
    bool isStopping() const { return stopping; }

private:
    std::atomic<bool> stopping{false};
    quint16 listeningPort = 0;
    std::thread worker;
};
