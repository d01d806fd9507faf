#include "ServerAnswerReader.h"

#include "formats/ExchangeNames.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

struct FieldName
{
    QLatin1String name;
    int field;
};

bool isXmlWhitespace(QStringView text)
{
    return std::all_of(text.begin(), text.end(),
                       [](QChar c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; });
}

std::string toUtf8(const QString &text)
{
    return text.toUtf8().toStdString();
}

// Enough bytes to tell a byte-order mark and the width of the characters apart.
constexpr qsizetype encodingSniffSize = 4;
// An XML declaration is short; one that does not end within this many bytes is refused.
constexpr qsizetype longestDeclaration = 1024;
const QByteArray declarationStart = QByteArrayLiteral("<?xml");

// Bytes that are not valid in the encoding become NUL, which no XML document may hold: the
// reading refuses them where they stand, and never after the document's end.
constexpr QStringConverter::Flags decodingFlags = QStringConverter::Flag::ConvertInvalidToNull;

bool isXmlBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

ServerAnswerReader::ServerAnswerReader()
{
    xml.setNamespaceProcessing(false);
}

ServerAnswerReader::Status ServerAnswerReader::addData(const QByteArray &piece)
{
    if (state != Status::NeedMoreData)
        return state;
    const qint64 room = maximumAnswerSize - received;
    const bool beyondLimit = piece.size() > room;
    const QByteArray taken = beyondLimit ? piece.left(room) : piece;
    received += taken.size();
    feed(taken);
    if (state == Status::NeedMoreData && beyondLimit)
        state = Status::TooLarge;
    return state;
}

void ServerAnswerReader::feed(const QByteArray &bytes)
{
    QByteArray undecoded = bytes;
    if (!decoder.isValid()) {
        head += bytes;
        if (!chooseDecoding() || state != Status::NeedMoreData)
            return;
        undecoded = std::exchange(head, QByteArray());
    }
    QString text = std::exchange(heldBack, QString()) + decoder.decode(undecoded);
    // A character that no XML document may hold (NUL stands for an undecodable byte) ends the
    // reading where it stands: the answer is malformed unless its document ended before it.
    // QXmlStreamReader itself takes some of them for a premature end, for ever.
    const auto forbidden = std::find_if(text.cbegin(), text.cend(), [](QChar c) {
        return (c.unicode() < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') ||
               c.unicode() == 0xfffe || c.unicode() == 0xffff;
    });
    const bool endsHere = forbidden != text.cend();
    qsizetype kept = forbidden - text.cbegin();
    // QXmlStreamReader misses a "]]>" in a text when its brackets and its ">" arrive in
    // different pieces, and takes the halves of a surrogate pair in different pieces for two
    // characters: brackets and a first half at the end wait for what follows them.
    while (!endsHere && kept > 0 &&
           (text.at(kept - 1) == u']' || text.at(kept - 1).isHighSurrogate()))
        --kept;
    if (!endsHere)
        heldBack = text.mid(kept);
    text.truncate(kept);
    xml.addData(text);
    readTokens();
    if (endsHere && state == Status::NeedMoreData)
        state = Status::Malformed;
}

bool ServerAnswerReader::chooseDecoding()
{
    if (head.size() < encodingSniffSize)
        return false;
    const std::optional<QStringConverter::Encoding> detected =
        QStringConverter::encodingForData(head, u'<');
    if (detected && *detected != QStringConverter::Utf8) {
        // UTF-16 or UTF-32, by byte-order mark or by the width of the first "<".
        decoder = QStringDecoder(*detected, decodingFlags);
        return true;
    }
    const bool utf8Mark = detected.has_value();
    const QByteArray body = utf8Mark ? head.mid(3) : head;
    const qsizetype declarationPrefix = declarationStart.size() + 1;
    if (body.size() < declarationPrefix &&
        (declarationStart + ' ').startsWith(body.left(declarationStart.size())))
        return false; // may still become a declaration
    if (!body.startsWith(declarationStart) || !isXmlBlank(body.at(declarationStart.size()))) {
        decoder = QStringDecoder(QStringConverter::Utf8, decodingFlags);
        return true;
    }
    const qsizetype end = body.indexOf("?>");
    if (end < 0) {
        if (body.size() > longestDeclaration)
            state = Status::Malformed;
        return state == Status::Malformed;
    }

    static const QRegularExpression encodingAttribute(
        QStringLiteral("\\sencoding\\s*=\\s*([\"'])([A-Za-z][A-Za-z0-9._-]*)\\1"));
    const QRegularExpressionMatch match =
        encodingAttribute.match(QString::fromLatin1(body.left(end)));
    const QByteArray name = match.hasMatch() ? match.captured(2).toLatin1() : QByteArray("UTF-8");
    QStringDecoder declared(name.constData(), decodingFlags);
    // The declaration must name an encoding in which it reads as written: an ASCII-compatible
    // one, and UTF-8 after a UTF-8 byte-order mark.
    QStringDecoder check(name.constData());
    const QString start = check.decode(declarationStart);
    const bool readsAsWritten = declared.isValid() && start == QLatin1String(declarationStart);
    const bool marksAgree =
        !utf8Mark || QStringConverter::encodingForName(name.constData()) == QStringConverter::Utf8;
    if (!readsAsWritten || !marksAgree) {
        state = Status::Malformed;
        return true;
    }
    decoder = std::move(declared);
    return true;
}

void ServerAnswerReader::readTokens()
{
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement:
            flushText();
            startElement();
            break;
        case QXmlStreamReader::EndElement:
            flushText();
            endElement();
            if (openElements.isEmpty()) {
                // The root element has ended: the answer is a whole document. Anything the
                // server sends after it is not read.
                state = Status::Complete;
                return;
            }
            break;
        case QXmlStreamReader::Characters:
            if (xml.isCDATA()) {
                flushText();
                if (openCaptures > 0)
                    capturedText += xml.text();
            } else {
                pendingText += xml.text();
            }
            break;
        case QXmlStreamReader::Invalid:
            break;
        default:
            flushText();
            break;
        }
    }
    if (xml.hasError() && xml.error() != QXmlStreamReader::PrematureEndOfDocumentError)
        state = Status::Malformed;
}

void ServerAnswerReader::startElement()
{
    static const FieldName textFields[] = {
        {QLatin1String(ExchangeNames::version), Version},
        {QLatin1String(ExchangeNames::description), Description},
        {QLatin1String(ExchangeNames::copyrights), Copyrights},
        {QLatin1String(ExchangeNames::webpage), Webpage},
        {QLatin1String(ExchangeNames::email), Email},
        {QLatin1String(ExchangeNames::changelog), Changelog},
        {QLatin1String(ExchangeNames::link), Link},
        {QLatin1String(ExchangeNames::author), Author},
        {QLatin1String(ExchangeNames::critical), Critical},
        {QLatin1String(ExchangeNames::timestamp), Timestamp},
        {QLatin1String(ExchangeNames::size), PackageSize},
        {QLatin1String(ExchangeNames::sha256), PackageSha256},
        {QLatin1String(ExchangeNames::signature), Signature},
        {QLatin1String(ExchangeNames::signatureOfTheTexts), SignatureOfTheText},
        {QLatin1String(ExchangeNames::fullLink), FullLink},
        {QLatin1String(ExchangeNames::fullSize), FullSize},
        {QLatin1String(ExchangeNames::fullSha256), FullSha256},
        {QLatin1String(ExchangeNames::fullSignature), FullSignature},
        {QLatin1String(ExchangeNames::fullSignatureOfTheTexts), FullSignatureOfTheText},
    };

    const QStringView name = xml.name();
    OpenElement element{-1, -1, Version};

    const int parentRequest = openElements.isEmpty() ? -1 : openElements.last().requestIndex;
    if (parentRequest >= 0) {
        RequestElement &parent = requests[parentRequest];
        if (name == QLatin1String(ExchangeNames::latest) ||
            name == QLatin1String(ExchangeNames::noSuchUpdate) ||
            name == QLatin1String(ExchangeNames::noSuchComponent))
            parent.noUpdate = true;
        for (const FieldName &field : textFields) {
            TextSpan &span = parent.fields[static_cast<size_t>(field.field)];
            if (name == field.name && span.begin < 0) {
                span.begin = capturedText.size();
                element.capturedRequest = parentRequest;
                element.capturedField = static_cast<Field>(field.field);
                ++openCaptures;
                break;
            }
        }
    }

    if (name == QLatin1String(ExchangeNames::request)) {
        const QXmlStreamAttributes attributes = xml.attributes();
        RequestElement request;
        request.project = attributes.value(QLatin1String(ExchangeNames::project)).toString();
        request.name = attributes.value(QLatin1String(ExchangeNames::name)).toString();
        request.type = attributes.value(QLatin1String(ExchangeNames::type)).toString();
        requests.append(request);
        element.requestIndex = static_cast<int>(requests.size() - 1);
    }

    openElements.append(element);
}

void ServerAnswerReader::endElement()
{
    const OpenElement element = openElements.takeLast();
    if (element.capturedRequest >= 0) {
        requests[element.capturedRequest].fields[element.capturedField].end = capturedText.size();
        --openCaptures;
    }
}

void ServerAnswerReader::flushText()
{
    // Text that is white space only between markup is no content, as in a DOM reading of the
    // answer; the check is made on the whole run of text, however the answer was cut in pieces.
    if (!pendingText.isEmpty() && openCaptures > 0 && !isXmlWhitespace(pendingText))
        capturedText += pendingText;
    pendingText.clear();
}

QString ServerAnswerReader::fieldText(const RequestElement &request, Field field) const
{
    const TextSpan &span = request.fields[field];
    if (span.begin < 0 || span.end < span.begin)
        return QString();
    return capturedText.mid(span.begin, span.end - span.begin);
}

QList<Update> ServerAnswerReader::updates() const
{
    QList<Update> offered;
    for (const RequestElement &request : requests) {
        if (request.noUpdate)
            continue;
        bool isNumber = false;
        const unsigned int timestamp = fieldText(request, Timestamp).toUInt(&isNumber, 10);
        Update update(toUtf8(request.project), toUtf8(request.name), toUtf8(request.type),
                      toUtf8(fieldText(request, Version)), toUtf8(fieldText(request, Description)),
                      toUtf8(fieldText(request, Copyrights)), toUtf8(fieldText(request, Author)),
                      toUtf8(fieldText(request, Webpage)), toUtf8(fieldText(request, Email)),
                      toUtf8(fieldText(request, Changelog)), toUtf8(fieldText(request, Link)),
                      fieldText(request, Critical) == u"true", isNumber ? timestamp : 0,
                      Update::Seal{toUtf8(fieldText(request, PackageSize)),
                                   toUtf8(fieldText(request, PackageSha256)),
                                   toUtf8(fieldText(request, Signature)),
                                   toUtf8(fieldText(request, SignatureOfTheText))});
        update.setFullPackage({toUtf8(fieldText(request, FullLink)),
                               Update::Seal{toUtf8(fieldText(request, FullSize)),
                                            toUtf8(fieldText(request, FullSha256)),
                                            toUtf8(fieldText(request, FullSignature)),
                                            toUtf8(fieldText(request, FullSignatureOfTheText))}});
        offered.append(update);
    }
    return offered;
}
