/*
 * Serves each loopback connection through handle on the LoopbackServerThread. handle reads the
 * query until "</s>" appears or a pause, records it, then writes the scripted pieces with an
 * optional delay between them. Afterwards it either closes the connection or holds it open and
 * silent. reply and queries are shared with the test's thread under the mutex.
 */
#include "ScriptedUpdateServer.h"

#include <QHostAddress>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace {
// The updater sends its query in one write; a pause this long means it has sent all of it.
constexpr int queryPauseMs = 300;
// Length of each wait on a silent connection, so a stopping server is noticed within about this
// time.
constexpr int pollMs = 20;
} // namespace

ScriptedUpdateServer::ScriptedUpdateServer()
    : serving([this](QTcpSocket &client) { handle(client); })
{
}

ScriptedUpdateServer::~ScriptedUpdateServer() = default;

QByteArray ScriptedUpdateServer::address() const
{
    return "127.0.0.1:" + QByteArray::number(serving.port());
}

void ScriptedUpdateServer::setReply(const Reply &newReply)
{
    QMutexLocker lock(&mutex);
    reply = newReply;
}

QList<QByteArray> ScriptedUpdateServer::received() const
{
    QMutexLocker lock(&mutex);
    return queries;
}

QByteArray ScriptedUpdateServer::answerDocument(const QByteArray &requests)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><answer>" + requests + "</answer>";
}

void ScriptedUpdateServer::handle(QTcpSocket &client)
{
    QByteArray query;
    // Stops reading at "</s>" or after 300 ms without data. The readAll that follows picks up
    // whatever arrived last.
    while (!query.contains("</s>") && client.waitForReadyRead(queryPauseMs))
        query += client.readAll();
    query += client.readAll();

    Reply script;
    {
        QMutexLocker lock(&mutex);
        queries.append(query);
        // Copied under the lock, so a setReply made while this connection is being answered leaves
        // its script unchanged.
        script = reply;
    }

    for (const QByteArray &piece : std::as_const(script.pieces)) {
        // A client that has disconnected ends the reply early. Pieces not yet written are dropped.
        if (client.state() != QAbstractSocket::ConnectedState)
            return;
        client.write(piece);
        client.waitForBytesWritten(5000);
        if (script.pieceDelayMs > 0)
            QThread::msleep(static_cast<unsigned long>(script.pieceDelayMs));
    }
    if (script.closeAfterReply) {
        client.disconnectFromHost();
        if (client.state() != QAbstractSocket::UnconnectedState)
            client.waitForDisconnected(5000);
        return;
    }
    // Silent: hold the connection until the client gives up or the server stops.
    while (!serving.isStopping() && client.state() == QAbstractSocket::ConnectedState) {
        client.waitForReadyRead(pollMs);
        // Whatever the client sends is discarded so that the connection stays readable until it
        // closes.
        client.readAll();
    }
}
