/*
 * Each connection runs handle on the LoopbackServerThread. handle reads the request head, parses
 * the request line and three headers, records the request, and looks up the resource by path. It
 * also decides whether this GET is one of the troubled ones. respond then builds the status and
 * headers from the Resource's fields and sends the body in chunks, from memory or from a file.
 * resources, responses, received and bodyBytes are shared with the test's thread under the mutex,
 * which respond takes only briefly for each chunk.
 */
#include "TestHttpServer.h"

#include <QFile>
#include <QHostAddress>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace {

constexpr int pollMs = 20;
// Limit for each wait to send data and for the final disconnect.
constexpr int ioWaitMs = 10000;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    default:
        // Any status not listed still gets a reason phrase, so the status line stays well formed.
        return "Status";
    }
}

} // namespace

TestHttpServer::TestHttpServer() : serving([this](QTcpSocket &client) { handle(client); })
{
}

TestHttpServer::~TestHttpServer() = default;

void TestHttpServer::setResource(const QByteArray &path, const Resource &resource)
{
    QMutexLocker lock(&mutex);
    resources.insert(path, resource);
}

void TestHttpServer::setBody(const QByteArray &path, const QByteArray &body)
{
    Resource resource;
    resource.body = body;
    setResource(path, resource);
}

QList<TestHttpServer::Request> TestHttpServer::requests() const
{
    QMutexLocker lock(&mutex);
    return received;
}

void TestHttpServer::handle(QTcpSocket &client)
{
    QByteArray head;
    // Reads until the blank line that ends the head. Nothing is answered if the client disconnects
    // first. A request body is never read.
    while (!head.contains("\r\n\r\n") && !serving.isStopping()) {
        if (!client.waitForReadyRead(pollMs) && client.state() != QAbstractSocket::ConnectedState)
            return;
        head += client.readAll();
    }
    // Lines are split on '\n' and trimmed, which drops each '\r'.
    const QList<QByteArray> lines = head.left(head.indexOf("\r\n\r\n")).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    Request request;
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    for (const QByteArray &line : lines) {
        const QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
        const QByteArray value = line.mid(line.indexOf(':') + 1).trimmed();
        if (name == "host")
            request.host = value;
        else if (name == "range")
            request.range = value;
        else if (name == "if-range")
            request.ifRange = value;
    }

    Resource resource;
    bool troubled = true;
    qsizetype requestIndex = 0;
    {
        QMutexLocker lock(&mutex);
        requestIndex = received.size();
        received.append(request);
        // The query string is ignored, so "/p.zip?x=1" looks up "/p.zip".
        const QByteArray path = request.target.split('?').constFirst();
        Resource missing;
        missing.body = "no such file";
        missing.status = 404;
        // Paths without a resource get a 404 with the body "no such file".
        resource = resources.value(path, missing);
        if (request.method == "GET") {
            // GETs are counted per path. With troubledResponses 1, the first GET (given 0) is
            // troubled and the second (given 1) is not. A HEAD is not counted and stays troubled.
            const int given = responses[path]++;
            troubled = resource.troubledResponses < 0 || given < resource.troubledResponses;
        }
    }
    respond(client, requestIndex, resource, troubled);
}

void TestHttpServer::respond(QTcpSocket &client, qsizetype requestIndex, const Resource &resource,
                             bool troubled)
{
    // Taken back from the shared list through requests(), under the lock.
    const Request request = requests().at(requestIndex);
    if (resource.neverAnswer) {
        while (!serving.isStopping() && client.state() == QAbstractSocket::ConnectedState) {
            client.waitForReadyRead(pollMs);
            client.readAll();
        }
        return;
    }

    QFile bodyFile(resource.bodyFile);
    // An unreadable bodyFile aborts the whole test process.
    if (!resource.bodyFile.isEmpty() && !bodyFile.open(QIODevice::ReadOnly))
        qFatal("test server cannot read %s", qPrintable(resource.bodyFile));
    const qint64 size = resource.bodyFile.isEmpty() ? resource.body.size() : bodyFile.size();
    const bool isHead = request.method == "HEAD";

    int status = isHead && resource.headStatus >= 0 ? resource.headStatus : resource.status;
    // Only the form "bytes=N-" is understood, as the updater asks it.
    qint64 first = 0;
    // A range is honoured only on a 200 GET, and only when If-Range is absent or equals entityTag.
    const bool ranged = status == 200 && !isHead && resource.servesRanges &&
                        request.range.startsWith("bytes=") && request.range.endsWith('-') &&
                        (request.ifRange.isEmpty() || request.ifRange == resource.entityTag);
    if (ranged) {
        // Takes the digits between "bytes=" and the final '-': "bytes=1000-" gives 1000.
        first = request.range.mid(6, request.range.size() - 7).toLongLong();
        status = first < size ? 206 : 416;
        // The status is chosen before rangeShift is applied. The shifted start is then clamped to
        // the body: asking 1000 of 5000 bytes with a shift of -10 sends from 990.
        first = qBound(qint64(0), first + resource.rangeShift, size);
    } else if (status == 200 && !isHead && request.range.isEmpty() &&
               resource.unaskedPartFrom >= 0) {
        first = resource.unaskedPartFrom;
        status = 206;
    }
    const qint64 namedSize =
        status == 206 && resource.rangeWholeSize >= 0 ? resource.rangeWholeSize : size;
    const QByteArray entityTag = status == 206 && !resource.rangeEntityTag.isEmpty()
                                     ? resource.rangeEntityTag
                                     : resource.entityTag;
    QByteArray header =
        "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    if (status == 416) {
        // A 416 names the real size and has no body.
        header += "Content-Range: bytes */" + QByteArray::number(size) +
                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        send(client, header);
        client.disconnectFromHost();
        return;
    }
    if (status == 206)
        header += "Content-Range: bytes " + QByteArray::number(first) + '-' +
                  QByteArray::number(size - 1) + '/' + QByteArray::number(namedSize) + "\r\n";
    if (resource.announceLength)
        header += "Content-Length: " +
                  QByteArray::number(isHead && resource.headLength >= 0 ? resource.headLength
                                                                        : size - first) +
                  "\r\n";
    if (!resource.location.isEmpty())
        header += "Location: " + resource.location + "\r\n";
    if (!entityTag.isEmpty())
        header += "ETag: " + entityTag + "\r\n";
    header += "Content-Type: application/zip\r\nConnection: close\r\n\r\n";
    // A HEAD response, or a failed header send, ends here without a body.
    if (!send(client, header) || isHead) {
        client.disconnectFromHost();
        return;
    }
    // A body in memory needs no seek; mid(sent, ...) already starts at first.
    if (first > 0 && !resource.bodyFile.isEmpty())
        bodyFile.seek(first);

    // Cut point for a troubled response: with first 1000, closeAfterBytes 500 and size 5000,
    // sending stops after byte 1499.
    const qint64 limit = troubled && resource.closeAfterBytes >= 0
                             ? qMin(first + resource.closeAfterBytes, size)
                             : size;
    for (qint64 sent = first; sent < limit && !serving.isStopping();) {
        const qint64 length = qMin(resource.chunkSize, limit - sent);
        const QByteArray chunk =
            resource.bodyFile.isEmpty() ? resource.body.mid(sent, length) : bodyFile.read(length);
        // A short file read or a failed send ends the response without the orderly disconnect
        // below.
        if (chunk.isEmpty() || !send(client, chunk))
            return;
        sent += chunk.size();
        {
            QMutexLocker lock(&mutex);
            // Both the total and this request's own count grow under the lock that the test's
            // readers take.
            bodyBytes += chunk.size();
            received[requestIndex].bodyBytesSent += chunk.size();
        }
        // Only troubled responses are slowed.
        if (troubled && resource.chunkDelayMs > 0)
            QThread::msleep(static_cast<unsigned long>(resource.chunkDelayMs));
    }
    client.disconnectFromHost();
    if (client.state() != QAbstractSocket::UnconnectedState)
        client.waitForDisconnected(ioWaitMs);
}

qint64 TestHttpServer::bodyBytesSent() const
{
    QMutexLocker lock(&mutex);
    return bodyBytes;
}

bool TestHttpServer::send(QTcpSocket &client, const QByteArray &data)
{
    if (client.state() != QAbstractSocket::ConnectedState)
        return false;
    client.write(data);
    // Waits until every queued byte has been written. Each wait is limited to 10 s, and a timeout
    // gives false.
    while (client.bytesToWrite() > 0) {
        if (!client.waitForBytesWritten(ioWaitMs))
            return false;
    }
    return true;
}
