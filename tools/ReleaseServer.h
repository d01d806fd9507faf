#pragma once

#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <optional>

class QTcpSocket;

// A reference update server for staging and tests. It serves one release directory, which
// holds a description file "<anything>.release" per component (an INI file with project, name,
// type, version, description, changelog, critical, timestamp, author, copyrights, webpage,
// email and package, the archive's file name beside it; size, sha256 and signature when the
// publisher sealed the package) and the packages themselves.
//
// The update port takes a query up to its closing "</s>" and answers one XML document: per
// component "latest" when the versions are equal, "noSuchComponent" when the release does not
// hold it, and otherwise the update with a link to its package. The HTTP port, when there is
// one, answers HEAD and GET for files of the release directory; packages may as well be served
// by any other web server (see setBaseUrl). Clients are served concurrently, each on its own
// connection; every exchange is logged on standard error.
class ReleaseServer : public QObject
{
    Q_OBJECT

public:
    explicit ReleaseServer(const QString &releaseDirectory, QObject *parent = nullptr);

    // Links become url + the package's file name: the packages are served elsewhere. Only
    // http URLs are taken, since updaters fetch packages over plain HTTP.
    void setBaseUrl(const QUrl &url) { baseUrl = url; }
    // The host name put in links to the own HTTP port; by default the address listened on.
    void setPublicHost(const QString &host) { publicHost = host; }

    // Ports 0 choose free ones; no HTTP port serves no packages, which then needs a base URL.
    // False with errorString() set when a port cannot be opened, or when the links could not
    // be reached: a wildcard address (0.0.0.0, ::) without a public host or a base URL.
    bool listen(const QHostAddress &address, quint16 updatePort, std::optional<quint16> httpPort);
    const QString &errorString() const { return error; }
    quint16 updatePort() const { return updateServer.serverPort(); }
    // 0 when no HTTP port is served.
    quint16 httpPort() const { return httpServer.serverPort(); }

    // Sends package bodies at no more than this many bytes per second; 0 for no limit.
    void setRate(qint64 bytesPerSecond) { rate = bytesPerSecond; }
    // Whether a description without a version or a package is offered all the same (as an
    // update with an empty version and a link to nothing); by default it is left out, with a
    // warning in the log.
    void setOfferIncompleteDescriptions(bool offer) { offerIncomplete = offer; }

    // The answer to a query as the messenger prints it, "<s>" and "</s>" included. A query that
    // cannot be read gets an answer without any request.
    QByteArray answer(const QByteArray &query) const;

    // The answer to one HTTP request: its head, ready to send, and the stretch of a file that
    // follows it as the body (none when file is empty).
    struct HttpResponse
    {
        // "METHOD /path" of the request, for the log.
        QString request;
        int status = 0;
        QByteArray head;
        QString file;
        qint64 offset = 0;
        qint64 length = 0;
    };
    // Answers a request head (up to and including its blank line): HEAD and GET of files of the
    // release directory, a single byte range of them, and refusals for everything else; a path
    // that leaves the directory, also through a symbolic link, is forbidden. Every answer
    // closes the connection.
    HttpResponse respond(const QByteArray &requestHead) const;

private:
    bool checkLinkSettings(const QHostAddress &address, bool servesHttp);
    QUrl packageLink(const QString &fileName) const;
    void serveQuery(QTcpSocket *client);
    void serveHttp(QTcpSocket *client);
    void sendFile(QTcpSocket *client, const HttpResponse &response);

    QString releaseDir;
    // Children, so that they move along to the thread that serves.
    QTcpServer updateServer;
    QTcpServer httpServer;
    bool offerIncomplete = false;
    // The incomplete descriptions warned about, so that each is warned about once.
    mutable QSet<QString> warnedIncomplete;
    qint64 rate = 0;
    QUrl baseUrl;
    QString publicHost;
    QString error;
};
