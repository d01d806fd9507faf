#pragma once

#include "catalogue/Update.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringDecoder>
#include <QVector>
#include <QXmlStreamReader>

#include <array>

// Reads the update server's answer as it arrives, piece by piece, at a cost linear in its size.
// The answer is complete once it forms a whole XML document. Every "request" element, at any
// depth, answers one component: it offers an update unless it has a "latest", "noSuchUpdate" or
// "noSuchComponent" child. An update's "size", "sha256", "signature" and "signature2" children
// carry what the publisher signed about its package and its texts.
//
// The outcome depends on the bytes alone, never on how they were cut in pieces: the encoding is
// chosen once from the first bytes (byte-order mark, or the XML declaration once it is whole),
// the bytes are decoded here, and a byte sequence that is not valid in that encoding makes the
// answer malformed where the reading reaches it. Bytes after the document's end, and beyond
// maximumAnswerSize, are never read.
class ServerAnswerReader
{
public:
    enum class Status { NeedMoreData, Complete, Malformed, TooLarge };

    // A server must not make the updater hold unbounded memory.
    static constexpr qint64 maximumAnswerSize = 16 * 1024 * 1024;

    ServerAnswerReader();

    // Feeds the next piece of the answer; once the answer is complete, further data is ignored.
    Status addData(const QByteArray &piece);
    Status status() const { return state; }

    // The updates on offer, in document order; meaningful once the answer is complete.
    QList<Update> updates() const;

private:
    enum Field {
        Version,
        Description,
        Copyrights,
        Webpage,
        Email,
        Changelog,
        Link,
        Author,
        Critical,
        Timestamp,
        PackageSize,
        PackageSha256,
        Signature,
        SignatureOfTheText,
        FullLink,
        FullSize,
        FullSha256,
        FullSignature,
        FullSignatureOfTheText,
        FieldCount
    };

    struct TextSpan
    {
        qsizetype begin = -1;
        qsizetype end = -1;
    };

    struct RequestElement
    {
        QString project;
        QString name;
        QString type;
        bool noUpdate = false;
        std::array<TextSpan, FieldCount> fields;
    };

    struct OpenElement
    {
        int requestIndex;    // index into requests when this element is a "request", else -1
        int capturedRequest; // request whose field this element's text fills, else -1
        Field capturedField;
    };

    void feed(const QByteArray &bytes);
    bool chooseDecoding();
    void readTokens();
    void startElement();
    void endElement();
    void flushText();
    QString fieldText(const RequestElement &request, Field field) const;

    QXmlStreamReader xml;
    // The first bytes, held until they decide the encoding.
    QByteArray head;
    QStringDecoder decoder;
    // Decoded text held back from the XML reader until more follows it.
    QString heldBack;
    Status state = Status::NeedMoreData;
    qint64 received = 0;
    QVector<OpenElement> openElements;
    QVector<RequestElement> requests;
    int openCaptures = 0;
    // The text content of every captured field is a contiguous stretch of this text, which
    // only grows while a capture is open.
    QString capturedText;
    QString pendingText;
};
