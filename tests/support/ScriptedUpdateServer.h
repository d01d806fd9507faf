#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>

#include <atomic>
#include <thread>

// An update server on loopback that answers as a test scripts it. It runs on a thread of its
// own, because the update check blocks the thread that calls it.
class ScriptedUpdateServer
{
public:
    struct Reply
    {
        QList<QByteArray> pieces;
        int pieceDelayMs = 0;
        // Close the connection after the last piece; otherwise keep it open and silent.
        bool closeAfterReply = true;
    };

    ScriptedUpdateServer();
    ~ScriptedUpdateServer();
    ScriptedUpdateServer(const ScriptedUpdateServer &) = delete;
    ScriptedUpdateServer &operator=(const ScriptedUpdateServer &) = delete;

    quint16 port() const { return listeningPort; }
    // "127.0.0.1:port", as the update server override takes it.
    QByteArray address() const;

    // The reply to every following connection.
    void setReply(const Reply &reply);
    void setAnswer(const QByteArray &answer) { setReply(Reply{{answer}, 0, true}); }

    // What the clients sent, one entry per connection, in order.
    QList<QByteArray> received() const;

    // An answer document whose "request" elements are given as XML text.
    static QByteArray answerDocument(const QByteArray &requests);

private:
    void serve();
    void handle(class QTcpSocket &client);

    std::thread worker;
    std::atomic<bool> stopping{false};
    quint16 listeningPort = 0;
    mutable QMutex mutex;
    Reply reply;
    QList<QByteArray> queries;
};
