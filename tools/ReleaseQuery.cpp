/*
 * Extracts the components a messenger query asks about, parsing as XML only the text between the
 * first "<s>" and the last "</s>". Each component element yields one Component made of its
 * project, name, type and version attributes, with a missing attribute read as an empty string. A
 * crossed limit, a DTD, an entity reference or any XML error makes the whole query unreadable
 * (nullopt) instead of partly read.
 */
#include "ReleaseQuery.h"

#include <QXmlStreamReader>

std::optional<QList<ReleaseQuery::Component>> ReleaseQuery::components(const QByteArray &query)
{
    if (query.size() > longestQuery)
        return std::nullopt;
    const qsizetype start = query.indexOf("<s>");
    const qsizetype end = query.lastIndexOf("</s>");
    if (start < 0 || end < start)
        return std::nullopt;
    // start + 3 skips "<s>"; for "<s>X</s>", start is 0 and end is 4, so the slice is the single
    // byte X.
    QXmlStreamReader reader(query.sliced(start + 3, end - start - 3));
    QList<Component> found;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        // A declaration could define entities that expand a small query into gigabytes; a
        // messenger never sends one.
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
            return std::nullopt;
        case QXmlStreamReader::StartElement: {
            if (reader.name() != QStringLiteral("component"))
                break;
            // The count is checked before appending, so found never holds more than mostComponents
            // entries.
            if (found.size() == mostComponents)
                return std::nullopt;
            const QXmlStreamAttributes attributes = reader.attributes();
            for (const QXmlStreamAttribute &attribute : attributes) {
                if (attribute.value().size() > longestAttribute)
                    return std::nullopt;
            }
            found.append({attributes.value(QStringLiteral("project")).toString(),
                          attributes.value(QStringLiteral("name")).toString(),
                          attributes.value(QStringLiteral("type")).toString(),
                          attributes.value(QStringLiteral("version")).toString()});
            break;
        }
        default:
            break;
        }
    }
    if (reader.hasError())
        return std::nullopt;
    return found;
}
