#pragma once

#include "tests/support/LoopbackServerThread.h"

#include <QByteArray>
#include <QList>
#include <QMutex>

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

    quint16 port() const { return serving.port(); }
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

    mutable QMutex mutex;
    Reply reply;
    QList<QByteArray> queries;
    // Last: it stops serving before the members that its handler uses go away.
    LoopbackServerThread serving;
};
