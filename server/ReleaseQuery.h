#pragma once

#include "formats/ComponentId.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// A messenger's query to the update server, "<s><update><component project=... name=...
// type=... version=... /> ...</update></s>", read with bounds: the query comes from anybody on
// the network. A document type declaration or an entity reference, more components than
// mostComponents, or an attribute longer than longestAttribute makes the query malformed, as
// soon as the reader meets it.
class ReleaseQuery
{
public:
    static constexpr qsizetype longestQuery = 64 * 1024;
    static constexpr qsizetype mostComponents = 256;
    static constexpr qsizetype longestAttribute = 256;

    // A component as a query names it, and the version the installation reports.
    struct Component : ComponentId
    {
        QString version;
        bool operator==(const Component &other) const
        {
            return ComponentId::operator==(other) && version == other.version;
        }
    };

    // Whether these bytes hold the whole query: its end marker has arrived.
    static bool isComplete(const QByteArray &received) { return received.contains("</s>"); }
    // The components asked for, in the query's order; nullopt for a malformed query. The
    // query as the messenger writes it (attribute values of printable ASCII, without entities)
    // is read without an XML reader, six times as fast; it must come out as readDocument
    // reads it.
    static std::optional<QList<Component>> components(const QByteArray &query);
    // The components of the document between "<s>" and "</s>", read with an XML reader.
    static std::optional<QList<Component>> readDocument(QByteArrayView document);
    // The formats of binary patches that the updater announces it applies: each "format" of a
    // "<patches format=.../>" in the update element, which the updater adds to the messenger's
    // query (and an update server that knows nothing of it passes over).
    static QStringList patchFormats(const QByteArray &query);

private:
    enum class Reading { Read, Malformed, NotPlain };
    static Reading readPlain(QByteArrayView document, QList<Component> &found);
};
