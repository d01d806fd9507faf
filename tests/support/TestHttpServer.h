#pragma once

#include "tests/support/LoopbackServerThread.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>

class QTcpSocket;

// An HTTP/1.1 server on loopback that serves the packages a test gives it, as the test scripts
// it: with or without Content-Length, in slow chunks, with an error status, as a redirect, cut
// off mid-body, or never answering; a request for a range of a package is answered with that
// range (206) unless the test says otherwise or its If-Range names another version, or with
// a part that the test chooses (another first byte, whole size or version). It runs on
// a thread of its own and closes every connection after one response.
class TestHttpServer
{
public:
    struct Resource
    {
        QByteArray body;
        // Served from this file instead of body, for packages too large to hold in memory.
        QString bodyFile;
        int status = 200;
        // The status of a HEAD response, when not negative; else status.
        int headStatus = -1;
        QByteArray location;
        bool announceLength = true;
        // What a HEAD response announces instead of the body's size, when not negative.
        qint64 headLength = -1;
        qint64 chunkSize = 256 * 1024;
        int chunkDelayMs = 0;
        // Close the connection after this many body bytes, when not negative.
        qint64 closeAfterBytes = -1;
        // How many GET responses the cut and the delay above apply to; all when negative.
        int troubledResponses = -1;
        bool neverAnswer = false;
        // Range requests are answered with their range when the If-Range (if any) names this.
        bool servesRanges = true;
        QByteArray entityTag = "\"first\"";
        // Faults of a range answer: its part starts this many bytes away from the one asked
        // for, names another whole size (when not negative), or carries another ETag (when
        // not empty).
        qint64 rangeShift = 0;
        qint64 rangeWholeSize = -1;
        QByteArray rangeEntityTag;
        // A GET without Range is answered with a part from this byte, when not negative.
        qint64 unaskedPartFrom = -1;
    };

    struct Request
    {
        QByteArray method;
        QByteArray target;
        QByteArray host;
        QByteArray range;
        QByteArray ifRange;
        // The body bytes of its response that reached the connection.
        qint64 bodyBytesSent = 0;
    };

    TestHttpServer();
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer &) = delete;
    TestHttpServer &operator=(const TestHttpServer &) = delete;

    quint16 port() const { return serving.port(); }
    void setResource(const QByteArray &path, const Resource &resource);
    void setBody(const QByteArray &path, const QByteArray &body);
    QList<Request> requests() const;
    // Body bytes that reached the connections so far, all responses together.
    qint64 bodyBytesSent() const;

private:
    void handle(QTcpSocket &client);
    void respond(QTcpSocket &client, qsizetype requestIndex, const Resource &resource,
                 bool troubled);
    bool send(QTcpSocket &client, const QByteArray &data);

    mutable QMutex mutex;
    QMap<QByteArray, Resource> resources;
    // GET responses given so far, by path.
    QMap<QByteArray, int> responses;
    QList<Request> received;
    qint64 bodyBytes = 0;
    // Last: it stops serving before the members that its handler uses go away.
    LoopbackServerThread serving;
};
