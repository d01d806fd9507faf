/*
 * Reads a release's descriptions into a snapshot of prebuilt XML fragments and assembles answers
 * from them. load reads every "*.release" file in name order: full descriptions become one entry
 * per component whose "latest" and update fragments are written once, and descriptions with a
 * "from" are held back as deltas and then attached to the entry of the version they lead to.
 * answer only looks up each queried component and appends the matching fragment between a fixed
 * start and end, so the only XML written per query is a noSuchComponent fragment.
 */
#include "ReleaseSnapshot.h"

#include "formats/ExchangeNames.h"
#include "formats/ReleaseDescription.h"

#include <QDir>
#include <QXmlStreamWriter>

namespace {

// Every answer, the empty one included, starts and ends with these same arrays.
const QByteArray answerStart =
    QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><answer>");
const QByteArray answerEnd = QByteArrayLiteral("</answer>\n");

// The request element is left open; each caller adds its content and closes it.
void writeRequestStart(QXmlStreamWriter &writer, const QString &project, const QString &name,
                       const QString &type)
{
    writer.writeStartElement(QLatin1String(ExchangeNames::request));
    writer.writeAttribute(QLatin1String(ExchangeNames::project), project);
    writer.writeAttribute(QLatin1String(ExchangeNames::name), name);
    writer.writeAttribute(QLatin1String(ExchangeNames::type), type);
}

// A request element answered by one empty element: "latest" or "noSuchComponent".
QByteArray shortRequest(const QString &project, const QString &name, const QString &type,
                        const QString &answer)
{
    QByteArray text;
    // No document start is written, so the text holds only this fragment, with special characters
    // in attribute values escaped.
    QXmlStreamWriter writer(&text);
    writeRequestStart(writer, project, name, type);
    writer.writeEmptyElement(answer);
    // This one call closes both the empty answer element and the request element.
    writer.writeEndElement();
    return text;
}

// A request element answered with the update the description offers; a delta with patches
// carries the full package's link and seal beside its own.
QByteArray updateRequest(const ReleaseDescription &description, const QByteArray &link,
                         const ReleaseDescription *full = nullptr,
                         const QByteArray &fullLink = QByteArray())
{
    QByteArray text;
    QXmlStreamWriter writer(&text);
    using Names = ExchangeNames;
    // The attributes come from the description, not the query; a delta carries the same component
    // as its entry.
    writeRequestStart(writer, description.value(QLatin1String(Names::project)),
                      description.value(QLatin1String(Names::name)),
                      description.value(QLatin1String(Names::type)));
    // The description file's keys are the fields' names.
    for (const char *field :
         {Names::version, Names::description, Names::changelog, Names::critical, Names::timestamp,
          Names::author, Names::copyrights, Names::webpage, Names::email})
        writer.writeTextElement(QLatin1String(field), description.value(QLatin1String(field)));
    writer.writeTextElement(QLatin1String(Names::link), QString::fromUtf8(link));
    // The publisher's seal, for updaters that verify it; others ignore these elements.
    const char *const seal[] = {Names::size, Names::sha256, Names::signature,
                                Names::signatureOfTheTexts};
    // The seal is written only when the description has a signature: a description with only size
    // and sha256 sends none of the four elements.
    if (description.contains(QLatin1String(Names::signature))) {
        for (const char *field : seal) {
            if (description.contains(QLatin1String(field)))
                writer.writeTextElement(QLatin1String(field),
                                        description.value(QLatin1String(field)));
        }
    }
    if (full) {
        writer.writeTextElement(QLatin1String(Names::fullLink), QString::fromUtf8(fullLink));
        // Each pair takes its key from seal, so the full package's fields keep the seal's order;
        // each is written only if the full description has it, signed or not.
        const std::pair<const char *, const char *> fields[] = {
            {seal[0], Names::fullSize},
            {seal[1], Names::fullSha256},
            {seal[2], Names::fullSignature},
            {seal[3], Names::fullSignatureOfTheTexts}};
        for (const auto &[field, element] : fields) {
            if (full->contains(QLatin1String(field)))
                writer.writeTextElement(QLatin1String(element), full->value(QLatin1String(field)));
        }
    }
    writer.writeEndElement();
    return text;
}

} // namespace

std::shared_ptr<const ReleaseSnapshot>
ReleaseSnapshot::load(const QString &descriptionsDirectory, const LinkMaker &linkTo, QString &error)
{
    const QDir directory(descriptionsDirectory);
    if (!directory.isReadable()) {
        error = QStringLiteral("cannot read the release directory %1").arg(descriptionsDirectory);
        return nullptr;
    }
    auto snapshot = std::make_shared<ReleaseSnapshot>();
    snapshot->descriptionsDir = directory.absolutePath();
    // Name order makes the results predictable: of two files for the same component, "a.release"
    // wins over "b.release".
    const QStringList files =
        directory.entryList({QStringLiteral("*.release")}, QDir::Files, QDir::Name);
    struct Delta
    {
        ComponentId component;
        ReleaseDescription description;
    };
    QList<Delta> deltas;
    QHash<ComponentId, ReleaseDescription> fullDescriptions;
    for (const QString &file : files) {
        ReleaseDescription description;
        // One unreadable description fails the whole load, and snapshot() keeps serving the
        // previous snapshot.
        if (!description.read(directory.filePath(file))) {
            error = description.errorString();
            return nullptr;
        }
        // Every file read is counted, deltas included.
        ++snapshot->descriptions;
        const QString project = description.value(QStringLiteral("project"));
        const QString name = description.value(QStringLiteral("name"));
        const QString type = description.value(QStringLiteral("type"));
        const ComponentId key{project, name, type};
        // A description with a "from" is a delta; one without a package is dropped.
        if (!description.value(QStringLiteral("from")).isEmpty()) {
            if (!description.value(QStringLiteral("package")).isEmpty())
                deltas.append(Delta{key, description});
            continue;
        }
        if (snapshot->entries.contains(key))
            continue;
        Entry entry;
        entry.version = description.value(QStringLiteral("version"));
        const QString package = description.value(QStringLiteral("package"));
        // A description without a version or a package would offer an update of no version
        // with a link to nothing.
        entry.complete = !entry.version.isEmpty() && !package.isEmpty();
        // An incomplete entry is still built; answer decides through offerIncomplete whether it is
        // offered.
        if (!entry.complete)
            snapshot->incomplete << file;
        entry.latest = shortRequest(project, name, type, QLatin1String(ExchangeNames::latest));

        entry.update = updateRequest(description, linkTo(package));
        snapshot->entries.insert(key, entry);
        // The component's full description is kept for the full package's link and seal that
        // patched deltas carry.
        fullDescriptions.insert(key, description);
    }
    // A delta counts only to the release's version of its component: one left from an earlier
    // release never offers an older update.
    for (const Delta &delta : std::as_const(deltas)) {
        const auto entry = snapshot->entries.find(delta.component);
        const QString from = delta.description.value(QStringLiteral("from"));
        const QString patches = delta.description.value(QStringLiteral("patches"));
        // For example, with an entry at version 2.0, a delta from 1.0 to 1.5 is skipped.
        if (entry == snapshot->entries.end() || !entry->complete ||
            entry->version != delta.description.value(QStringLiteral("version")))
            continue;
        const QByteArray link = linkTo(delta.description.value(QStringLiteral("package")));
        if (patches.isEmpty()) {
            // For the same installed version, the first delta in file-name order wins.
            if (!entry->deltas.contains(from))
                entry->deltas.insert(from, updateRequest(delta.description, link));
            continue;
        }
        // Every key in entries was inserted into fullDescriptions at the same time, so operator[]
        // finds an existing description here and adds nothing.
        const ReleaseDescription &full = fullDescriptions[delta.component];
        // Patched deltas are keyed first by patch format, then by the version they start from.
        if (!entry->patchDeltas[patches].contains(from))
            entry->patchDeltas[patches].insert(
                from, updateRequest(delta.description, link, &full,
                                    linkTo(full.value(QStringLiteral("package")))));
    }
    return snapshot;
}

QList<QByteArray> ReleaseSnapshot::answer(const QList<ReleaseQuery::Component> &components,
                                          bool offerIncomplete,
                                          const QStringList &patchFormats) const
{
    QList<QByteArray> pieces;
    // One piece per component, plus the start and the end.
    pieces.reserve(components.size() + 2);
    pieces.append(answerStart);
    for (const ReleaseQuery::Component &component : components) {
        // Only the component part is looked up; the version is compared afterwards.
        const auto entry = entries.constFind(static_cast<const ComponentId &>(component));
        // The noSuchComponent fragment is written per query, from the query's own names.
        if (entry == entries.cend() || (!entry->complete && !offerIncomplete))
            pieces.append(shortRequest(component.project, component.name, component.type,
                                       QLatin1String(ExchangeNames::noSuchComponent)));
        else
            pieces.append(entry->version == component.version
                              ? entry->latest
                              : update(*entry, component.version, patchFormats));
    }
    pieces.append(answerEnd);
    return pieces;
}

const QByteArray &ReleaseSnapshot::update(const Entry &entry, const QString &installedVersion,
                                          const QStringList &patchFormats)
{
    // The query's order of formats decides: with formats "a" then "b" both holding a delta from
    // 1.0, a's delta is sent; after them comes a plain delta, and last the full update.
    for (const QString &format : patchFormats) {
        const auto patched = entry.patchDeltas.constFind(format);
        if (patched != entry.patchDeltas.cend() && patched->contains(installedVersion))
            return *patched->constFind(installedVersion);
    }
    const auto delta = entry.deltas.constFind(installedVersion);
    // The reference points into the entry and stays valid while the snapshot lives; answer stores
    // a QByteArray copy, which shares the data.
    return delta != entry.deltas.cend() ? *delta : entry.update;
}

QList<QByteArray> ReleaseSnapshot::emptyAnswer()
{
    return {answerStart, answerEnd};
}
