#pragma once

#include "server/ReleaseSnapshot.h"
#include "server/ReleaseWatch.h"
#include "server/ServerLoop.h"

#include <QHostAddress>
#include <QSet>
#include <QString>
#include <QUrl>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

// A reference update server. It serves a release root: the descriptions of the release (one
// "<anything>.release" file per component, an INI file with project, name, type, version,
// description, changelog, critical, timestamp, author, copyrights, webpage, email and package,
// the archive's file name in the root; size, sha256, signature and signature2 when the
// publisher sealed the package) stand in the directory that "current" names there, as
// wiro-publish writes it, or else in the root itself; the packages stand in the root.
//
// The release is read once into a snapshot that answers every query; a change of the
// descriptions, or a switch of "current", is noticed before the next query is answered and
// read as a new snapshot. The update port takes a query up to its closing "</s>" and answers
// one XML document: per component "latest" when the versions are equal, "noSuchComponent" when
// the release does not hold it, and otherwise the update with a link to its package. The HTTP
// port, when there is one, answers HEAD and GET for the packages; they may as well be served by
// any other web server (see setBaseUrl). Connections are served on a thread of the server's
// own, with the bounds of ReleaseQuery and ServerLoop; every exchange is logged on standard
// error through ServerLog, which never holds the server up.
class ReleaseServer
{
public:
    static constexpr qsizetype longestRequestHead = 16 * 1024;

    explicit ReleaseServer(const QString &releaseRoot);
    ~ReleaseServer();
    ReleaseServer(const ReleaseServer &) = delete;
    ReleaseServer &operator=(const ReleaseServer &) = delete;

    // Links become url + the package's file name: the packages are served elsewhere. Only
    // http URLs are taken, since updaters fetch packages over plain HTTP.
    void setBaseUrl(const QUrl &url);
    // The host name put in links to the own HTTP port; by default the address listened on.
    void setPublicHost(const QString &host);
    // Before listen().
    void setLimits(const ServerLoop::Limits &limits) { loopLimits = limits; }

    // Ports 0 choose free ones; no HTTP port serves no packages, which then needs a base URL.
    // False with errorString() set when a port cannot be opened, when the release cannot be
    // read, or when the links could not be reached: a wildcard address (0.0.0.0, ::) without a
    // public host or a base URL.
    bool listen(const QHostAddress &address, quint16 updatePort, std::optional<quint16> httpPort);
    const QString &errorString() const { return error; }
    // Stops serving: the ports close and every connection ends. Also on destruction.
    void close();
    quint16 updatePort() const { return updatePortNumber; }
    // 0 when no HTTP port is served.
    quint16 httpPort() const { return httpPortNumber; }
    int connectionCount() const { return loop ? loop->connectionCount() : 0; }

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
    // Answers a request head (up to and including its blank line): HEAD and GET of packages in
    // the release root, a single byte range of them, and refusals for everything else: a path
    // that leaves the root, also through a symbolic link, description files and hidden files
    // are forbidden; a head longer than longestRequestHead is refused, and so are invalid or
    // several ranges. Every answer closes the connection.
    HttpResponse respond(const QByteArray &requestHead) const;

private:
    bool checkLinkSettings(const QHostAddress &address, bool servesHttp);
    QByteArray packageLink(const QString &fileName) const;
    std::shared_ptr<const ReleaseSnapshot> snapshot() const;
    QList<QByteArray> answerPieces(const QByteArray &query) const;
    std::optional<ServerLoop::Reply> replyToQuery(const QByteArray &received, bool ended,
                                                  const QByteArray &peer) const;
    std::optional<ServerLoop::Reply> replyToHttp(const QByteArray &received, bool ended) const;

    QString root;
    ServerLoop::Limits loopLimits;
    std::unique_ptr<ServerLoop> loop;
    quint16 updatePortNumber = 0;
    quint16 httpPortNumber = 0;
    QString listenHost;
    std::atomic<bool> offerIncomplete{false};
    std::atomic<qint64> rate{0};
    QString error;

    // What the snapshot is read with, and read from; guarded by snapshotLock.
    mutable std::mutex snapshotLock;
    QUrl baseUrl;
    QString publicHost;
    mutable ReleaseWatch watch;
    mutable std::shared_ptr<const ReleaseSnapshot> current;
    mutable bool linksChanged = false;
    mutable qint64 nextReadAttemptMs = 0;
    mutable QString lastReadError;
    // The incomplete descriptions warned about, so that each is warned about once.
    mutable QSet<QString> warnedIncomplete;
};
