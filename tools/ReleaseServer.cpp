/*
 * Implements the reference update server. One TCP port answers XML queries about components from
 * the release directory's description files, and an optional second port serves that directory's
 * files over a small HTTP/1.1 subset with single byte ranges. Each accepted socket gets its own
 * buffer and a single-shot silence timer. readyRead collects input until the query's "</s>" or the
 * request head's blank line, then answer() or respond() builds the reply and the socket is closed
 * once it is sent. Package bodies go out in pieces through sendFile, paced either by bytesWritten
 * or by a 100 ms clock when a rate is set.
 */
#include "ReleaseServer.h"

#include "package/ConfinedDirectory.h"
#include "tools/ReleaseDescription.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// A query is answered once this many bytes have arrived, even without "</s>"; a request head is
// answered once it reaches its own cap, even without its blank line.
constexpr qint64 longestQuery = 1024 * 1024;
constexpr qint64 longestRequestHead = 16 * 1024;
// How long a client may stay silent before its query is answered as it stands, or before its HTTP
// connection is aborted.
constexpr int clientWaitMs = 10000;
// One body piece when no rate limit applies; also the unit for sendPiece's limit on how much may
// wait in the socket (four pieces).
constexpr qint64 pieceSize = 64 * 1024;

struct Component
{
    QString project;
    QString name;
    QString type;
    QString version;
};

void log(const QString &line)
{
    std::fprintf(stderr, "wiro-update-server: %s\n", qPrintable(line));
}

// The components of a query; empty when it cannot be read.
QList<Component> componentsOf(const QByteArray &query)
{
    // Only the text from the first "<s>" to the last "</s>" is parsed, so anything printed around
    // them is ignored.
    const qsizetype start = query.indexOf("<s>");
    const qsizetype end = query.lastIndexOf("</s>");
    if (start < 0 || end < start)
        return {};
    QXmlStreamReader reader(query.mid(start + 3, end - start - 3));
    QList<Component> components;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement ||
            reader.name() != QStringLiteral("component"))
            continue;
        const QXmlStreamAttributes attributes = reader.attributes();
        components.append({attributes.value(QStringLiteral("project")).toString(),
                           attributes.value(QStringLiteral("name")).toString(),
                           attributes.value(QStringLiteral("type")).toString(),
                           attributes.value(QStringLiteral("version")).toString()});
    }
    // A reader error discards the components read before it, so a half-readable query gets no
    // request elements at all.
    return reader.hasError() ? QList<Component>() : components;
}

// status(404, "Not Found") gives "HTTP/1.1 404 Not Found\r\n"; the caller appends the headers and
// the blank line.
QByteArray status(int code, const QByteArray &reason)
{
    return "HTTP/1.1 " + QByteArray::number(code) + ' ' + reason + "\r\n";
}

} // namespace

ReleaseServer::ReleaseServer(const QString &releaseDirectory, QObject *parent)
    : QObject(parent), releaseDir(QDir(releaseDirectory).absolutePath()), updateServer(this),
      httpServer(this)
{
    // Drains every pending connection in one signal, since several may be queued by the time the
    // slot runs.
    connect(&updateServer, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *client = updateServer.nextPendingConnection())
            serveQuery(client);
    });
    connect(&httpServer, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *client = httpServer.nextPendingConnection())
            serveHttp(client);
    });
}

bool ReleaseServer::listen(const QHostAddress &address, quint16 updatePort,
                           std::optional<quint16> httpPort)
{
    if (!QFileInfo(releaseDir).isDir()) {
        error = QStringLiteral("no release directory %1").arg(releaseDir);
        return false;
    }
    // Link settings are checked before any port opens, so a bad configuration leaves no port
    // listening.
    if (!checkLinkSettings(address, httpPort.has_value()))
        return false;
    if (!updateServer.listen(address, updatePort)) {
        error = QStringLiteral("update port: %1").arg(updateServer.errorString());
        return false;
    }
    if (httpPort && !httpServer.listen(address, *httpPort)) {
        error = QStringLiteral("HTTP port: %1").arg(httpServer.errorString());
        // Closes the update port again, so a failed HTTP listen never leaves half the server
        // running.
        updateServer.close();
        return false;
    }
    return true;
}

// A base URL, when set, decides on its own: it must be a valid http URL with a host, and the own
// port and address do not matter. Without one, links point at the own HTTP port, so there must be
// one, and a wildcard address needs a public host because the address itself cannot be put in a
// link.
bool ReleaseServer::checkLinkSettings(const QHostAddress &address, bool servesHttp)
{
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

QUrl ReleaseServer::packageLink(const QString &fileName) const
{
    QUrl link;
    if (!baseUrl.isEmpty()) {
        link = baseUrl;
        QString directory = baseUrl.path();
        if (!directory.endsWith(u'/'))
            directory += u'/';
        link.setPath(directory + fileName);
        link.setQuery(QString());
        link.setFragment(QString());
        return link;
    }
    link.setScheme(QStringLiteral("http"));
    link.setHost(publicHost.isEmpty() ? httpServer.serverAddress().toString() : publicHost);
    link.setPort(httpPort());
    link.setPath(u'/' + fileName);
    return link;
}

QByteArray ReleaseServer::answer(const QByteArray &query) const
{
    // Read anew for every query: a release is published by changing its files.
    QList<QMap<QString, QString>> releases;
    // The files are sorted by name, so when two descriptions name the same component, the find_if
    // below picks the one whose file name sorts first.
    const QStringList descriptions =
        QDir(releaseDir).entryList({QStringLiteral("*.release")}, QDir::Files, QDir::Name);
    for (const QString &description : descriptions) {
        ReleaseDescription file;
        file.read(QDir(releaseDir).filePath(description));
        QMap<QString, QString> fields;
        for (const char *key : {"project", "name", "type", "version", "description", "changelog",
                                "critical", "timestamp", "author", "copyrights", "webpage", "email",
                                "package", "size", "sha256", "signature", "signature2"}) {
            // Only keys present in the file enter the map, so a later contains() tells an absent
            // key from an empty one, and signature2 is sent only when it was written.
            if (file.contains(QLatin1String(key)))
                fields.insert(QLatin1String(key), file.value(QLatin1String(key)));
        }
        // A description without a version or a package would offer an update of no version
        // with a link to nothing.
        if (fields.value(QStringLiteral("version")).isEmpty() ||
            fields.value(QStringLiteral("package")).isEmpty()) {
            // warnedIncomplete is mutable so that this const method can log each incomplete file
            // only once over the server's lifetime.
            if (!warnedIncomplete.contains(description)) {
                warnedIncomplete << description;
                log(QStringLiteral("%1 has no version or no package: %2")
                        .arg(description, offerIncomplete ? QStringLiteral("offered all the same "
                                                                           "(--force)")
                                                          : QStringLiteral("not offered")));
            }
            if (!offerIncomplete)
                continue;
        }
        releases.append(fields);
    }

    QByteArray text;
    QXmlStreamWriter writer(&text);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("answer"));
    // One request element is written per component, in query order.
    const QList<Component> components = componentsOf(query);
    for (const Component &component : components) {
        writer.writeStartElement(QStringLiteral("request"));
        writer.writeAttribute(QStringLiteral("project"), component.project);
        writer.writeAttribute(QStringLiteral("name"), component.name);
        writer.writeAttribute(QStringLiteral("type"), component.type);
        // Matches on project, name and type only; the version then decides between "latest" and an
        // offered update.
        const auto release =
            std::find_if(releases.cbegin(), releases.cend(), [&](const QMap<QString, QString> &r) {
                return r.value(QStringLiteral("project")) == component.project &&
                       r.value(QStringLiteral("name")) == component.name &&
                       r.value(QStringLiteral("type")) == component.type;
            });
        if (release == releases.cend()) {
            writer.writeEmptyElement(QStringLiteral("noSuchComponent"));
        } else if (release->value(QStringLiteral("version")) == component.version) {
            writer.writeEmptyElement(QStringLiteral("latest"));
        } else {
            // Every field is written, empty when the description lacks it, so the update element
            // always has the same children.
            for (const char *field : {"version", "description", "changelog", "critical",
                                      "timestamp", "author", "copyrights", "webpage", "email"})
                writer.writeTextElement(QLatin1String(field), release->value(QLatin1String(field)));
            writer.writeTextElement(QStringLiteral("link"),
                                    packageLink(release->value(QStringLiteral("package")))
                                        .toString(QUrl::FullyEncoded));
            // The publisher's seal, for updaters that verify it; others ignore these elements.
            if (release->contains(QStringLiteral("signature"))) {
                // size and sha256 travel only together with a signature, and each one only when
                // the description holds it.
                for (const char *field : {"size", "sha256", "signature", "signature2"}) {
                    if (release->contains(QLatin1String(field)))
                        writer.writeTextElement(QLatin1String(field),
                                                release->value(QLatin1String(field)));
                }
            }
        }
        writer.writeEndElement();
    }
    writer.writeEndElement();
    writer.writeEndDocument();
    return text;
}

void ReleaseServer::serveQuery(QTcpSocket *client)
{
    // The socket deletes itself once disconnected; the timer is its child and the lambdas are
    // bound to it, so they go with it.
    connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    // Shared by the readyRead handler and reply, which both outlive this call.
    auto query = std::make_shared<QByteArray>();
    auto *silence = new QTimer(client);
    silence->setSingleShot(true);
    auto reply = [this, client, query, silence] {
        // Stopping the timer first keeps a later timeout from answering the same query a second
        // time.
        silence->stop();
        const QByteArray text = answer(*query);
        log(QStringLiteral("query from %1: %2 bytes, answered with %3 bytes")
                .arg(client->peerAddress().toString(), QString::number(query->size()),
                     QString::number(text.size())));
        client->write(text);
        // disconnectFromHost lets the written answer drain before the connection closes.
        client->disconnectFromHost();
    };
    connect(silence, &QTimer::timeout, client, reply);
    connect(client, &QTcpSocket::readyRead, client, [client, query, reply] {
        // Past the cap, further input is read and thrown away so that it does not pile up in the
        // socket's buffer.
        if (query->size() >= longestQuery) {
            client->readAll();
            return;
        }
        *query += client->readAll();
        if (query->contains("</s>") || query->size() >= longestQuery)
            reply();
    });
    // Because the timer is started, a client that never sends "</s>" still gets an answer to what
    // it sent once it falls silent.
    silence->start(clientWaitMs);
}

namespace {

// Inclusive byte positions; first > last, as in {1, 0}, marks an unsatisfiable range.
struct ByteRange
{
    qint64 first = 0;
    qint64 last = -1;
};

// A single range of a Range header ("bytes=A-B", "bytes=A-", "bytes=-N") for a file of this
// size; nullopt when the header is absent, malformed or asks for several ranges, so that the
// whole file is sent. An unsatisfiable range has first > last.
std::optional<ByteRange> requestedRange(const QByteArray &requestHead, qint64 size)
{
    // Splitting on '\n' leaves a '\r' at each line end, which trimmed() removes; header names are
    // compared without regard to case.
    const QList<QByteArray> lines = requestHead.split('\n');
    for (const QByteArray &line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0 || line.left(colon).trimmed().toLower() != "range")
            continue;
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (!value.startsWith("bytes=") || value.contains(','))
            return std::nullopt;
        const QByteArray spec = value.mid(6).trimmed();
        const qsizetype dash = spec.indexOf('-');
        if (dash < 0)
            return std::nullopt;
        bool firstRead = true;
        bool lastRead = true;
        const QByteArray firstText = spec.left(dash);
        const QByteArray lastText = spec.mid(dash + 1);
        // An empty side becomes -1, so "bytes=-500" is a suffix and "bytes=100-" runs to the end
        // of the file.
        const qint64 first = firstText.isEmpty() ? -1 : firstText.toLongLong(&firstRead);
        const qint64 last = lastText.isEmpty() ? -1 : lastText.toLongLong(&lastRead);
        if (!firstRead || !lastRead || (first < 0 && last < 0) ||
            (first >= 0 && last >= 0 && last < first))
            return std::nullopt;
        // For size 1000, "bytes=-300" gives 700..999 and "bytes=-5000" is clamped to 0..999;
        // "bytes=-0" asks for nothing and is unsatisfiable.
        if (first < 0) // the last N bytes
            return last == 0 ? ByteRange{1, 0} : ByteRange{qMax<qint64>(0, size - last), size - 1};
        // For size 1000, "bytes=1000-" gives {1, 0}; an end past the file is clamped, so
        // "bytes=900-5000" gives 900..999.
        if (first >= size)
            return ByteRange{1, 0};
        return ByteRange{first, last < 0 ? size - 1 : qMin(last, size - 1)};
    }
    return std::nullopt;
}

} // namespace

ReleaseServer::HttpResponse ReleaseServer::respond(const QByteArray &requestHead) const
{
    const QList<QByteArray> words = requestHead.left(requestHead.indexOf("\r\n")).split(' ');
    const QByteArray method = words.value(0);
    // The query string is cut off before percent-decoding, so an encoded path reaches the
    // directory checks in its decoded form.
    const QString path = QUrl::fromPercentEncoding(words.value(1).split('?').constFirst());
    HttpResponse response;
    response.request = QString::fromLatin1(method) + u' ' + path;
    // refuse fills the shared response with an answer that has an empty body and returns it, so
    // every check can end with return refuse(...).
    auto refuse = [&response](int code, const QByteArray &reason, const QByteArray &extra = {}) {
        response.status = code;
        response.head =
            status(code, reason) + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n";
        return response;
    };
    if (method != "GET" && method != "HEAD")
        return refuse(405, "Method Not Allowed");
    if (!path.startsWith(u'/'))
        return refuse(400, "Bad Request");
    // resolve checks the path as written, and resolveFollowingLinks then checks where links lead;
    // the size and the body come from that target.
    const ConfinedDirectory release(releaseDir);
    const QString file = release.resolve(path);
    if (file.isEmpty())
        return refuse(403, "Forbidden");
    if (!QFileInfo(file).isFile())
        return refuse(404, "Not Found");
    // A link may stand in the release directory, but only for a file inside it.
    const QString target = release.resolveFollowingLinks(path);
    if (target.isEmpty())
        return refuse(403, "Forbidden");

    const qint64 size = QFileInfo(target).size();
    const std::optional<ByteRange> range = requestedRange(requestHead, size);
    if (range && range->first > range->last)
        return refuse(416, "Range Not Satisfiable",
                      "Content-Range: bytes */" + QByteArray::number(size) + "\r\n");
    response.offset = range ? range->first : 0;
    // For the range 900..999 the length is 100, the figure also sent as Content-Length.
    response.length = range ? range->last - range->first + 1 : size;
    response.status = range ? 206 : 200;
    response.head = status(response.status, range ? "Partial Content" : "OK") +
                    "Content-Length: " + QByteArray::number(response.length) + "\r\n";
    if (range)
        response.head += "Content-Range: bytes " + QByteArray::number(range->first) + '-' +
                         QByteArray::number(range->last) + '/' + QByteArray::number(size) + "\r\n";
    response.head +=
        "Accept-Ranges: bytes\r\nContent-Type: application/zip\r\nConnection: close\r\n\r\n";
    // HEAD gets the same head, Content-Length included, but no file, so serveHttp sends no body.
    if (method == "GET")
        response.file = target;
    return response;
}

void ReleaseServer::serveHttp(QTcpSocket *client)
{
    connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    auto head = std::make_shared<QByteArray>();
    auto *silence = new QTimer(client);
    silence->setSingleShot(true);
    // Unlike the query port, a silent HTTP client is cut off without any answer.
    connect(silence, &QTimer::timeout, client, &QTcpSocket::abort);
    connect(client, &QTcpSocket::readyRead, client, [this, client, head, silence] {
        // A stopped timer marks the single request as answered, so any later bytes on this
        // connection are ignored.
        if (!silence->isActive())
            return; // answered already; a pipelined request waits for a connection of its own
        *head += client->readAll();
        const qsizetype end = head->indexOf("\r\n\r\n");
        // Waits for the blank line unless the head has grown to the cap; in that case respond()
        // gets the whole buffer as the head.
        if (end < 0 && head->size() < longestRequestHead)
            return;
        silence->stop();
        // left(end + 4) keeps the blank line and drops any bytes sent after it.
        const HttpResponse response = respond(end < 0 ? *head : head->left(end + 4));
        // The logged request is cut to 300 characters, since its path comes from the client.
        log(QStringLiteral("%1: %2, %3 bytes")
                .arg(response.request.left(300), QString::number(response.status),
                     QString::number(response.length)));
        client->write(response.head);
        if (response.file.isEmpty())
            client->disconnectFromHost();
        else
            sendFile(client, response);
    });
    silence->start(clientWaitMs);
}

void ReleaseServer::sendFile(QTcpSocket *client, const HttpResponse &response)
{
    // file and remaining are shared, so the sending closure, called again and again by signals or
    // the clock, keeps them alive and sees the progress made.
    auto file = std::make_shared<QFile>(response.file);
    // The head has already been sent, so a file that cannot be opened or positioned leaves no
    // correct body to send, and the connection is dropped.
    if (!file->open(QIODevice::ReadOnly) || !file->seek(response.offset)) {
        client->abort();
        return;
    }
    auto remaining = std::make_shared<qint64>(response.length);
    // Pieces go out as the socket drains, or on a clock when the rate is limited.
    const qint64 piece = rate > 0 ? qMax<qint64>(1, rate / 10) : pieceSize;
    auto sendPiece = [client, file, remaining, piece] {
        if (!file->isOpen())
            return;
        // Holds back while more than four pieces wait in the socket; the next tick or bytesWritten
        // tries again.
        if (client->bytesToWrite() > 4 * pieceSize)
            return;
        // Reads no more than the range has left. Once remaining reaches 0 the read returns
        // nothing, which ends the body and closes the file, so later calls return at once.
        const QByteArray data = file->read(qMin(piece, *remaining));
        if (data.isEmpty()) {
            file->close();
            client->disconnectFromHost();
            return;
        }
        *remaining -= data.size();
        client->write(data);
    };
    if (rate > 0) {
        auto *clock = new QTimer(client);
        connect(clock, &QTimer::timeout, client, sendPiece);
        clock->start(100);
    } else {
        connect(client, &QTcpSocket::bytesWritten, client, sendPiece);
    }
    // Starts the body at once instead of waiting for the first tick or bytesWritten.
    sendPiece();
}
