#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

// A reference update server for staging and tests. It serves one release directory, which
// holds a description file "<anything>.release" per component (an INI file with project, name,
// type, version, description, changelog, critical, timestamp, author, copyrights, webpage,
// email and package, the archive's file name beside it) and the packages themselves.
//
// The update port takes a query up to its closing "</s>" and answers one XML document: per
// component "latest" when the versions are equal, "noSuchComponent" when the release does not
// hold it, and otherwise the update with a link to the HTTP port. The HTTP port answers HEAD and
// GET for files of the release directory. Clients are served concurrently, each on its own
// connection; every exchange is logged on standard error.
class ReleaseServer : public QObject
{
    Q_OBJECT

public:
    explicit ReleaseServer(const QString &releaseDir, QObject *parent = nullptr);

    // Ports 0 choose free ones. False with errorString() set when either cannot be opened.
    bool listen(const QHostAddress &address, quint16 updatePort, quint16 httpPort);
    const QString &errorString() const { return error; }
    quint16 updatePort() const { return updateServer.serverPort(); }
    quint16 httpPort() const { return httpServer.serverPort(); }

    // Sends package bodies at no more than this many bytes per second; 0 for no limit.
    void setRate(qint64 bytesPerSecond) { rate = bytesPerSecond; }

    // The answer to a query as the messenger prints it, "<s>" and "</s>" included. A query that
    // cannot be read gets an answer without any request.
    QByteArray answer(const QByteArray &query) const;

private:
    void serveQuery(QTcpSocket *client);
    void serveHttp(QTcpSocket *client);
    void sendFile(QTcpSocket *client, const QString &path);

    QString releaseDir;
    // Children, so that they move along to the thread that serves.
    QTcpServer updateServer;
    QTcpServer httpServer;
    qint64 rate = 0;
    QString error;
};
