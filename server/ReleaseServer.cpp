/*
 * Serves a release on two kinds of port through one ServerLoop: queries on the update port are
 * read by ReleaseQuery and answered from a ReleaseSnapshot, and heads on the optional HTTP port
 * are answered with a package file or a refusal. listen checks the link settings, opens the ports,
 * records their numbers and reads the first snapshot, in that order, because the snapshot's links
 * name the HTTP port. snapshot() rereads the release under snapshotLock whenever there is no
 * snapshot, the watch reports a change or the link settings changed, and keeps serving the
 * previous snapshot while a read fails. Because the loop's callbacks run on its own thread, rate
 * and offerIncomplete are atomics and the link settings and snapshot are guarded by snapshotLock.
 */
#include "ReleaseServer.h"

#include "formats/ConfinedDirectory.h"
#include "server/ReleaseQuery.h"
#include "server/ServerLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace {

// A release that could not be read is tried again after this long, not at every query.
constexpr qint64 readRetryMs = 1000;
// What the kernel holds of an answer that its client does not read; the rest waits in the
// release's shared memory. An answer of a few components fits whole.
constexpr int answerSendBuffer = 64 * 1024;

void log(const QByteArray &line)
{
    ServerLog::instance().write(line);
}

qint64 monotonicMs()
{
    timespec now{};
    // A monotonic clock is not moved by changes of the wall clock, and its coarse variant is
    // cheap; a one-second retry needs no finer precision.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    // For example, 12 s and 345678901 ns give 12345 ms.
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

QByteArray status(int code, const QByteArray &reason)
{
    // status(404, "Not Found") gives "HTTP/1.1 404 Not Found\r\n"; callers append the header lines
    // and the blank line.
    return "HTTP/1.1 " + QByteArray::number(code) + ' ' + reason + "\r\n";
}

QByteArray joined(const QList<QByteArray> &pieces)
{
    QByteArray text;
    for (const QByteArray &piece : pieces)
        text += piece;
    return text;
}

} // namespace

ReleaseServer::ReleaseServer(const QString &releaseRoot)
    : root(QDir(releaseRoot).absolutePath()), watch(root)
{
}

ReleaseServer::~ReleaseServer()
{
    // The loop's thread answers from the members below; it ends first.
    close();
}

void ReleaseServer::close()
{
    // Resetting the unique_ptr destroys the loop; afterwards connectionCount() reads 0, and a
    // second close() finds nothing to destroy.
    loop.reset();
}

void ReleaseServer::setBaseUrl(const QUrl &url)
{
    const std::lock_guard<std::mutex> guard(snapshotLock);
    // The links are written into the snapshot's answers, so linksChanged makes the next snapshot()
    // read the release again.
    baseUrl = url;
    linksChanged = true;
}

void ReleaseServer::setPublicHost(const QString &host)
{
    const std::lock_guard<std::mutex> guard(snapshotLock);
    publicHost = host;
    linksChanged = true;
}

bool ReleaseServer::listen(const QHostAddress &address, quint16 updatePort,
                           std::optional<quint16> httpPort)
{
    if (!QFileInfo(root).isDir()) {
        error = QStringLiteral("no release directory %1").arg(root);
        return false;
    }
    // The link settings are checked before any port is opened, so a bad setting opens nothing.
    if (!checkLinkSettings(address, httpPort.has_value()))
        return false;
    auto serving = std::make_unique<ServerLoop>();
    serving->setLimits(loopLimits);
    serving->setLog([](const QByteArray &line) { log(line); });
    if (!serving->listen(address, updatePort, ReleaseQuery::longestQuery + 1, answerSendBuffer,
                         [this](const QByteArray &received, bool ended, const QByteArray &peer) {
                             return replyToQuery(received, ended, peer);
                         })) {
        error = QStringLiteral("update port: %1").arg(serving->errorString());
        return false;
    }
    // One byte more than longestRequestHead can arrive, so that replyToHttp and respond can tell a
    // head that is too long and answer it with 431.
    if (httpPort &&
        !serving->listen(address, *httpPort, longestRequestHead + 1, 0,
                         [this](const QByteArray &received, bool ended, const QByteArray &) {
                             return replyToHttp(received, ended);
                         })) {
        error = QStringLiteral("HTTP port: %1").arg(serving->errorString());
        return false;
    }
    {
        const std::lock_guard<std::mutex> guard(snapshotLock);
        // Ports are numbered in the order they were listened on, so port 0 (a free port) is
        // resolved here to the one chosen; they are recorded before snapshot() because packageLink
        // puts httpPortNumber into the links.
        updatePortNumber = serving->port(0);
        httpPortNumber = httpPort ? serving->port(1) : 0;
        listenHost = address.toString();
        linksChanged = true;
    }
    // The release is read before the first query, so that a release that cannot be read is
    // refused at the start rather than answered with nothing.
    if (!snapshot()) {
        const std::lock_guard<std::mutex> guard(snapshotLock);
        error = lastReadError;
        return false;
    }
    if (!serving->start()) {
        error = serving->errorString();
        return false;
    }
    // The loop is kept only once everything succeeded; on any earlier return, serving is destroyed
    // together with the ports it opened.
    loop = std::move(serving);
    return true;
}

bool ReleaseServer::checkLinkSettings(const QHostAddress &address, bool servesHttp)
{
    const std::lock_guard<std::mutex> guard(snapshotLock);
    // A base URL makes the HTTP port and the public host irrelevant to links, so only the URL
    // itself is checked.
    if (!baseUrl.isEmpty()) {
        if (!baseUrl.isValid() || baseUrl.scheme() != QStringLiteral("http") ||
            baseUrl.host().isEmpty()) {
            error = QStringLiteral("the base URL must be an http:// URL with a host (updaters "
                                   "fetch packages over plain HTTP): %1")
                        .arg(baseUrl.toString());
            return false;
        }
        return true;
    }
    if (!servesHttp) {
        error = QStringLiteral("without an HTTP port, a base URL must say where the packages are "
                               "served");
        return false;
    }
    // A wildcard address cannot be put into a link that an updater can follow, so a public host
    // must stand in for it.
    const bool wildcard = address == QHostAddress::Any || address == QHostAddress::AnyIPv4 ||
                          address == QHostAddress::AnyIPv6;
    if (wildcard && publicHost.isEmpty()) {
        error = QStringLiteral("listening on every address (%1) gives no host that updaters can "
                               "reach: name it with a public host, or give a base URL")
                    .arg(address.toString());
        return false;
    }
    return true;
}

// With snapshotLock held.
QByteArray ReleaseServer::packageLink(const QString &fileName) const
{
    // Called only from snapshot() through the link maker given to ReleaseSnapshot::load, which
    // already holds the lock; std::mutex is not recursive, so locking it again here would
    // deadlock.
    QUrl link;
    if (!baseUrl.isEmpty()) {
        link = baseUrl;
        QString directory = baseUrl.path();
        if (!directory.endsWith(u'/'))
            directory += u'/';
        link.setPath(directory + fileName);
        link.setQuery(QString());
        link.setFragment(QString());
        return link.toEncoded(QUrl::FullyEncoded);
    }
    link.setScheme(QStringLiteral("http"));
    link.setHost(publicHost.isEmpty() ? listenHost : publicHost);
    link.setPort(httpPortNumber);
    link.setPath(u'/' + fileName);
    return link.toEncoded(QUrl::FullyEncoded);
}

std::shared_ptr<const ReleaseSnapshot> ReleaseServer::snapshot() const
{
    const std::lock_guard<std::mutex> guard(snapshotLock);
    const bool outdated = !current || linksChanged || watch.changed();
    // After a failed read, no new read is tried before nextReadAttemptMs even when outdated; it
    // starts at 0, so the first call always reads.
    if (!outdated || monotonicMs() < nextReadAttemptMs)
        return current;
    QString readError;
    const QString directory = watch.descriptionsDirectory();
    auto fresh = ReleaseSnapshot::load(
        directory, [this](const QString &file) { return packageLink(file); }, readError);
    if (!fresh) {
        // The release being read stays served; the watch counts the change as still to read.
        nextReadAttemptMs = monotonicMs() + readRetryMs;
        watch.markChanged();
        // A failure with the same message as the last one is not logged again, so a lasting fault
        // logs once, not once per second.
        if (readError != lastReadError)
            log("cannot read the release: " + readError.toUtf8() +
                (current ? QByteArray("; still serving the one read before") : QByteArray()));
        lastReadError = readError;
        return current;
    }
    // Clearing the error means that the same failure, should it come back later, is logged again.
    lastReadError.clear();
    // linksChanged is cleared only on success, so a failed read keeps retrying with the new links.
    linksChanged = false;
    // warnedIncomplete outlives snapshots, so each description file is warned about once for the
    // server's lifetime, even across rereads.
    for (const QString &description : fresh->incompleteDescriptions()) {
        if (warnedIncomplete.contains(description))
            continue;
        warnedIncomplete << description;
        log(description.toUtf8() + " has no version or no package: " +
            (offerIncomplete ? QByteArray("offered all the same (--force)")
                             : QByteArray("not offered")));
    }
    // The first snapshot has no predecessor, so only a later switch of directory is logged.
    if (current && current->directory() != fresh->directory())
        log("serving the release of " + fresh->directory().toUtf8());
    current = std::move(fresh);
    return current;
}

QList<QByteArray> ReleaseServer::answerPieces(const QByteArray &query) const
{
    const std::optional<QList<ReleaseQuery::Component>> components =
        ReleaseQuery::components(query);
    const std::shared_ptr<const ReleaseSnapshot> release = snapshot();
    // A malformed query or no snapshot gets the start and end of an answer with no request in
    // between.
    if (!components || !release)
        return ReleaseSnapshot::emptyAnswer();
    return release->answer(*components, offerIncomplete, ReleaseQuery::patchFormats(query));
}

QByteArray ReleaseServer::answer(const QByteArray &query) const
{
    return joined(answerPieces(query));
}

std::optional<ServerLoop::Reply> ReleaseServer::replyToQuery(const QByteArray &received, bool ended,
                                                             const QByteArray &peer) const
{
    // Returns nothing while neither the end marker nor the end of the connection has arrived.
    if (!ended && !ReleaseQuery::isComplete(received))
        return std::nullopt;
    ServerLoop::Reply reply;
    // The snapshot's pieces go to the loop as they are; answer() joins the same pieces for callers
    // that want one array.
    reply.pieces = answerPieces(received);
    qsizetype size = 0;
    for (const QByteArray &piece : std::as_const(reply.pieces))
        size += piece.size();
    log("query from " + peer + ": " + QByteArray::number(received.size()) +
        " bytes, answered with " + QByteArray::number(size) + " bytes");
    return reply;
}

std::optional<ServerLoop::Reply> ReleaseServer::replyToHttp(const QByteArray &received,
                                                            bool ended) const
{
    // The head ends at its first blank line; end is the index of the "\r\n\r\n" before it.
    const qsizetype end = received.indexOf("\r\n\r\n");
    // A head cut off by silence or by the client is not answered; one too long is refused.
    if (end < 0 && (!ended || received.size() <= longestRequestHead))
        return std::nullopt;
    // The head is cut just after its blank line, so any bytes after it are ignored.
    HttpResponse response = respond(end < 0 ? received : received.left(end + 4));
    ServerLoop::Reply reply;
    if (!response.file.isEmpty()) {
        // O_CLOEXEC keeps the descriptor out of any process started by exec.
        reply.file = ::open(QFile::encodeName(response.file).constData(), O_RDONLY | O_CLOEXEC);
        // The file can vanish between respond's checks and this open, for example when the release
        // is replaced; it is then answered with 404.
        if (reply.file < 0) {
            response.status = 404;
            response.head =
                status(404, "Not Found") + "Content-Length: 0\r\nConnection: close\r\n\r\n";
            response.length = 0;
        }
        reply.offset = response.offset;
        reply.length = response.length;
        // The rate applies only to file bodies, never to heads or to answers on the update port.
        reply.bytesPerSecond = rate;
    }
    reply.pieces = {response.head};
    // The request is cut to 300 characters, so a long path cannot flood the log.
    log(response.request.left(300).toUtf8() + ": " + QByteArray::number(response.status) + ", " +
        QByteArray::number(response.length) + " bytes");
    return reply;
}

namespace {

struct ByteRange
{
    qint64 first = 0;
    qint64 last = -1;
};

// The byte range a request asks for, for a file of this size, as nginx reads it: nullopt for
// the whole file (no Range header, or one in another unit than bytes); a range with
// first > last when it cannot be satisfied: it lies past the end, it is not a range, or it is
// one of several, which this server does not send.
std::optional<ByteRange> requestedRange(const QByteArray &requestHead, qint64 size)
{
    // Lines keep their "\r", which trimmed() removes; the header name is compared in lower case,
    // and only the first Range header is read.
    const QList<QByteArray> lines = requestHead.split('\n');
    // first greater than last marks a range that cannot be satisfied; respond answers it with 416.
    constexpr ByteRange unsatisfiable{1, 0};
    for (const QByteArray &line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0 || line.left(colon).trimmed().toLower() != "range")
            continue;
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (!value.startsWith("bytes="))
            return std::nullopt;
        const QByteArray spec = value.mid(6).trimmed();
        const qsizetype dash = spec.indexOf('-');
        if (dash < 0 || spec.contains(','))
            return unsatisfiable;
        const QByteArray firstText = spec.left(dash).trimmed();
        const QByteArray lastText = spec.mid(dash + 1).trimmed();
        auto isNumber = [](const QByteArray &text) {
            // At most 18 digits stay below 2^63, so toLongLong cannot overflow.
            return !text.isEmpty() && text.size() <= 18 &&
                   std::all_of(text.cbegin(), text.cend(),
                               [](char c) { return c >= '0' && c <= '9'; });
        };
        if ((!firstText.isEmpty() && !isNumber(firstText)) ||
            (!lastText.isEmpty() && !isNumber(lastText)) ||
            (firstText.isEmpty() && lastText.isEmpty()))
            return unsatisfiable;
        // With a size of 1000: "0-499" gives 0 to 499, "900-" and "900-5000" give 900 to 999,
        // "-200" gives 800 to 999, "-2000" gives 0 to 999, while "1000-", "5-3", "-0" and
        // "0-1,5-6" are unsatisfiable.
        const qint64 first = firstText.isEmpty() ? -1 : firstText.toLongLong();
        const qint64 last = lastText.isEmpty() ? -1 : lastText.toLongLong();
        if (first >= 0 && last >= 0 && last < first)
            return unsatisfiable;
        if (first < 0) // the last N bytes
            return last == 0 || size == 0 ? unsatisfiable
                                          : ByteRange{qMax<qint64>(0, size - last), size - 1};
        if (first >= size)
            return unsatisfiable;
        return ByteRange{first, last < 0 ? size - 1 : qMin(last, size - 1)};
    }
    return std::nullopt;
}

} // namespace

ReleaseServer::HttpResponse ReleaseServer::respond(const QByteArray &requestHead) const
{
    // "GET /a%20b.zip?x=1 HTTP/1.1" gives method "GET" and path "/a b.zip": the query string is
    // cut off before percent-decoding, and missing words read as empty, so an empty path gets 400.
    const QList<QByteArray> words = requestHead.left(requestHead.indexOf("\r\n")).split(' ');
    const QByteArray method = words.value(0);
    const QString path = QUrl::fromPercentEncoding(words.value(1).split('?').constFirst());
    HttpResponse response;
    response.request = QString::fromLatin1(method) + u' ' + path;
    // The copy returned by refuse still carries request, so even a refusal is logged with its
    // method and path.
    auto refuse = [&response](int code, const QByteArray &reason, const QByteArray &extra = {}) {
        response.status = code;
        response.head =
            status(code, reason) + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n";
        return response;
    };
    // The size is checked after request is filled, so a head refused for its length is still named
    // in the log.
    if (requestHead.size() > longestRequestHead)
        return refuse(431, "Request Header Fields Too Large");
    if (method != "GET" && method != "HEAD")
        return refuse(405, "Method Not Allowed");
    if (!path.startsWith(u'/'))
        return refuse(400, "Bad Request");
    // Descriptions, a publisher's files in the making and "current" are not for clients.
    const QString name = path.section(u'/', -1);
    // "/." in the path also catches "/..", so climbing out of the root is refused before any file
    // is looked up.
    if (name.endsWith(QStringLiteral(".release")) || path.contains(QStringLiteral("/.")))
        return refuse(403, "Forbidden");
    const ConfinedDirectory release(root);
    const QString file = release.resolve(path);
    // An empty result from resolve is refused as lying outside the root.
    if (file.isEmpty())
        return refuse(403, "Forbidden");
    if (!QFileInfo(file).isFile())
        return refuse(404, "Not Found");
    // A link may stand in the release root, but only for a file inside it.
    const QString target = release.resolveFollowingLinks(path);
    // The target's name is checked again, since a link with an ordinary name may point at a
    // description.
    if (target.isEmpty() || target.endsWith(QStringLiteral(".release")))
        return refuse(403, "Forbidden");

    // The size is the target's, taken after following links.
    const qint64 size = QFileInfo(target).size();
    const std::optional<ByteRange> range = requestedRange(requestHead, size);
    if (range && range->first > range->last)
        return refuse(416, "Range Not Satisfiable",
                      "Content-Range: bytes */" + QByteArray::number(size) + "\r\n");
    response.offset = range ? range->first : 0;
    // For example, the range 900 to 999 is sent as 100 bytes.
    response.length = range ? range->last - range->first + 1 : size;
    response.status = range ? 206 : 200;
    response.head = status(response.status, range ? "Partial Content" : "OK") +
                    "Content-Length: " + QByteArray::number(response.length) + "\r\n";
    if (range)
        response.head += "Content-Range: bytes " + QByteArray::number(range->first) + '-' +
                         QByteArray::number(range->last) + '/' + QByteArray::number(size) + "\r\n";
    response.head +=
        "Accept-Ranges: bytes\r\nContent-Type: application/zip\r\nConnection: close\r\n\r\n";
    // HEAD gets the same head, Content-Length included, but no file and so no body.
    if (method == "GET")
        response.file = target;
    return response;
}
