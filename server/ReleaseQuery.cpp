/*
 * Reads the components a client's update query asks about, and the patch formats it accepts, from
 * the part between the first <s> and the last </s>. components() first tries readPlain, a
 * byte-level reader that accepts only a strict form: an <update> holding self-closing <component
 * .../> elements with quoted printable-ASCII attribute values. Any query outside that form is
 * handed to QXmlStreamReader. A plain query that breaks a limit is refused outright. Both readers
 * bound the number of components and the attribute length, and the XML readers refuse DTDs and
 * entity references.
 */
#include "ReleaseQuery.h"

#include "formats/ExchangeNames.h"

#include <QXmlStreamReader>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The set has no "." or ":", so an attribute name with either sends the query to the XML reader.
bool isNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// What an attribute value may hold to be read as it stands: no markup, no entity, no
// character that XML would normalise or that is not ASCII.
bool isPlainValueCharacter(char c)
{
    return c >= 0x20 && c <= 0x7e && c != '<' && c != '&';
}

// Reads through a document of plain markup.
class PlainCursor
{
public:
    // at indexes into text and only moves forward, and every method checks it against the size
    // before reading.
    explicit PlainCursor(QByteArrayView document) : text(document) {}

    // Whether there were any.
    bool skipBlanks()
    {
        const qsizetype start = at;
        while (at < text.size() && isBlank(text[at]))
            ++at;
        return at > start;
    }
    bool take(QByteArrayView expected)
    {
        // At the end of the text the slice is empty, so any non-empty expected fails there.
        if (!text.sliced(at).startsWith(expected))
            return false;
        at += expected.size();
        return true;
    }
    bool atEnd() const { return at == text.size(); }
    bool startsName() const
    {
        // A letter right after "<component" means a longer tag name, such as "<components", which
        // the plain reader leaves to the XML reader.
        return at < text.size() &&
               ((text[at] >= 'a' && text[at] <= 'z') || (text[at] >= 'A' && text[at] <= 'Z'));
    }
    QByteArrayView name()
    {
        const qsizetype start = at;
        while (at < text.size() && isNameCharacter(text[at]))
            ++at;
        return text.sliced(start, at - start);
    }
    // A quoted value of plain characters; nullopt when it is not plain or not closed.
    std::optional<QByteArrayView> value()
    {
        // Either quote may open the value, and only the same quote closes it. For "'1.0'" the call
        // returns 1.0 and leaves at just past the closing quote.
        if (at >= text.size() || (text[at] != '\'' && text[at] != '"'))
            return std::nullopt;
        const char quote = text[at++];
        const qsizetype start = at;
        while (at < text.size() && text[at] != quote) {
            if (!isPlainValueCharacter(text[at]))
                return std::nullopt;
            ++at;
        }
        if (at == text.size())
            return std::nullopt;
        return text.sliced(start, at++ - start);
    }

private:
    QByteArrayView text;
    qsizetype at = 0;
};

} // namespace

std::optional<QList<ReleaseQuery::Component>> ReleaseQuery::components(const QByteArray &query)
{
    // The size is checked first, so an oversized query is never searched.
    if (query.size() > longestQuery)
        return std::nullopt;
    // Text outside the first <s> and the last </s> is ignored. For "<s><update/></s>", start is 0
    // and end is 12, so the document is the 9 bytes from offset 3: "<update/>".
    const qsizetype start = query.indexOf("<s>");
    const qsizetype end = query.lastIndexOf("</s>");
    if (start < 0 || end < start)
        return std::nullopt;
    const QByteArrayView document = QByteArrayView(query).sliced(start + 3, end - start - 3);
    QList<Component> found;
    // Read answers at once and Malformed refuses the query. NotPlain gives the same slice to the
    // XML reader, which may still accept it; "<update/>" takes that path.
    switch (readPlain(document, found)) {
    case Reading::Read:
        return found;
    case Reading::Malformed:
        return std::nullopt;
    case Reading::NotPlain:
        break;
    }
    return readDocument(document);
}

ReleaseQuery::Reading ReleaseQuery::readPlain(QByteArrayView document, QList<Component> &found)
{
    PlainCursor cursor(document);
    cursor.skipBlanks();
    // Only an exact "<update>" opens a plain document. A declaration, a comment, attributes on
    // update or any other root go to the XML reader.
    if (!cursor.take("<update>"))
        return Reading::NotPlain;
    for (;;) {
        cursor.skipBlanks();
        if (cursor.take("</update>")) {
            cursor.skipBlanks();
            // Blanks may follow "</update>", but anything else makes the document not plain.
            return cursor.atEnd() ? Reading::Read : Reading::NotPlain;
        }
        if (!cursor.take("<component") || cursor.startsName())
            return Reading::NotPlain;
        // Checked before another component is read, so at most mostComponents are ever returned.
        if (found.size() == mostComponents)
            return Reading::Malformed;
        Component component;
        QList<QByteArrayView> names;
        for (;;) {
            const bool apart = cursor.skipBlanks();
            if (cursor.take("/>"))
                break;
            // XML requires a blank before each attribute. Without one, or when no name follows,
            // the XML reader decides.
            if (!apart || !cursor.startsName())
                return Reading::NotPlain;
            const QByteArrayView name = cursor.name();
            cursor.skipBlanks();
            if (!cursor.take("="))
                return Reading::NotPlain;
            cursor.skipBlanks();
            const std::optional<QByteArrayView> value = cursor.value();
            // A repeated attribute makes the document malformed; the reader says so.
            if (!value || names.contains(name))
                return Reading::NotPlain;
            names.append(name);
            // The same limit the XML reader applies; since the value is plain ASCII, its byte
            // count equals its character count.
            if (value->size() > longestAttribute)
                return Reading::Malformed;
            // Other attributes are read and ignored, and a missing one leaves that field empty.
            // Latin-1 keeps the ASCII values unchanged.
            if (name == ExchangeNames::project)
                component.project = QString::fromLatin1(*value);
            else if (name == ExchangeNames::name)
                component.name = QString::fromLatin1(*value);
            else if (name == ExchangeNames::type)
                component.type = QString::fromLatin1(*value);
            else if (name == ExchangeNames::version)
                component.version = QString::fromLatin1(*value);
        }
        found.append(component);
    }
}

std::optional<QList<ReleaseQuery::Component>> ReleaseQuery::readDocument(QByteArrayView document)
{
    QXmlStreamReader reader(document.toByteArray());
    QList<Component> found;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        // A declaration could define entities that expand a small query into gigabytes; a
        // messenger never sends one.
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
            return std::nullopt;
        // component elements are counted at any depth, not only as children of update.
        case QXmlStreamReader::StartElement: {
            if (reader.name() != QLatin1String(ExchangeNames::component))
                break;
            if (found.size() == mostComponents)
                return std::nullopt;
            const QXmlStreamAttributes attributes = reader.attributes();
            for (const QXmlStreamAttribute &attribute : attributes) {
                // Every attribute counts against the limit, including those that are ignored.
                if (attribute.value().size() > longestAttribute)
                    return std::nullopt;
            }
            found.append({{attributes.value(QLatin1String(ExchangeNames::project)).toString(),
                           attributes.value(QLatin1String(ExchangeNames::name)).toString(),
                           attributes.value(QLatin1String(ExchangeNames::type)).toString()},
                          attributes.value(QLatin1String(ExchangeNames::version)).toString()});
            break;
        }
        default:
            break;
        }
    }
    // Any XML error, a truncated document included, refuses the whole query, even when components
    // were already read.
    if (reader.hasError())
        return std::nullopt;
    return found;
}

QStringList ReleaseQuery::patchFormats(const QByteArray &query)
{
    const qsizetype start = query.indexOf("<s>");
    const qsizetype end = query.lastIndexOf("</s>");
    // A query with no "<patches" anywhere gets no formats, without being parsed.
    if (!query.contains("<patches") || query.size() > longestQuery || start < 0 || end < start)
        return {};
    QXmlStreamReader reader(query.mid(start + 3, end - start - 3));
    QStringList formats;
    // Names of the elements open at this point, outermost first. A format counts only on a patches
    // element whose only open ancestor is update.
    QStringList open;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
            return {};
        case QXmlStreamReader::StartElement: {
            const QString format =
                reader.attributes().value(QLatin1String(ExchangeNames::patchFormat)).toString();
            if (reader.name() == QLatin1String(ExchangeNames::patches) &&
                open == QStringList{QLatin1String(ExchangeNames::update)} && !format.isEmpty() &&
                format.size() <= longestAttribute)
                formats << format;
            open << reader.name().toString();
            break;
        }
        case QXmlStreamReader::EndElement:
            // A well-formed reader never reports an end element without its start, so open is
            // never empty here; after an error, atEnd() stops the loop.
            open.removeLast();
            break;
        default:
            break;
        }
    }
    // An XML error throws away any formats found before it.
    return reader.hasError() ? QStringList() : formats;
}
