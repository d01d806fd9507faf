#pragma once

#include "server/ReleaseQuery.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// A release as the update server answers from it, read once: per component its version and
// its answers ready to send, built with their links. A snapshot never changes; a new release
// is a new snapshot. Answers are lists of byte arrays that share the snapshot's memory, so that
// an answer waiting to be sent costs next to nothing however many wait.
class ReleaseSnapshot
{
public:
    // The link to a package, from its file name.
    using LinkMaker = std::function<QByteArray(const QString &packageFile)>;

    // Reads every "*.release" description of the directory, in the order of their names; the
    // first description of a component counts. Null with error set when the directory cannot
    // be listed or a description cannot be read.
    static std::shared_ptr<const ReleaseSnapshot> load(const QString &descriptionsDirectory,
                                                       const LinkMaker &linkTo, QString &error);

    // The answer to these components, "<?xml ...?><answer>...</answer>" in pieces: per
    // component "latest" for an equal version, "noSuchComponent" when the release lacks it,
    // and otherwise the update with its link and seal: the delta package from the component's
    // version when the release has one (a description with "from" and the release's version),
    // else the full package. A delta with patches ("patches" names their format) goes only to
    // a query that announced that format, with the full package's link and seal beside it
    // ("fullLink", "fullSize", "fullSha256", "fullSignature", "fullSignature2"), for an
    // installation whose files do not match the patches' bases. A description without a version
    // or a package counts only when incomplete ones are offered.
    QList<QByteArray> answer(const QList<ReleaseQuery::Component> &components, bool offerIncomplete,
                             const QStringList &patchFormats = {}) const;
    // The answer to a query that cannot be read: no request at all.
    static QList<QByteArray> emptyAnswer();

    const QString &directory() const { return descriptionsDir; }
    qsizetype descriptionCount() const { return descriptions; }
    // The files of descriptions without a version or a package.
    const QStringList &incompleteDescriptions() const { return incomplete; }

private:
    struct Entry
    {
        QString version;
        bool complete = true;
        // "<request ...><latest/></request>" and "<request ...>the update</request>".
        QByteArray latest;
        QByteArray update;
        // The updates by delta packages, by the version they update; those with patches by
        // their format, then by the version.
        QHash<QString, QByteArray> deltas;
        QHash<QString, QHash<QString, QByteArray>> patchDeltas;
    };

    // The update an installation of that version gets.
    static const QByteArray &update(const Entry &entry, const QString &installedVersion,
                                    const QStringList &patchFormats);

    QString descriptionsDir;
    qsizetype descriptions = 0;
    QStringList incomplete;
    QHash<ComponentId, Entry> entries;
};
