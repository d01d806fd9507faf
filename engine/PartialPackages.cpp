/*
 * Keeps unfinished package downloads across runs in the download directory, reaching every file
 * through the PrivateDirectory it is given. At the start of a run holdMatching reads and deletes
 * each leftover record. It moves each partial package whose record matches an offered link and
 * seal to a held name, and removes all other leftover package files. During the run takeHeld
 * returns a held file to its package's own name and hands its record to the caller, while
 * writeRecord and removeRecord keep the record beside a package being downloaded. At the end
 * keepUnreached returns the held files no package took and rewrites their records for the next
 * run.
 */
#include "PartialPackages.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>

namespace {

const QString recordSuffix = QStringLiteral(".resume");
const QString packagePrefix = QStringLiteral("package-");
const QString heldPrefix = QStringLiteral("held-");
// A record is a line of JSON; anything longer is no record.
constexpr qint64 longestRecord = 64 * 1024;

} // namespace

// Indexes are zero-based while names count from one: index 0 gives "package-1.zip".
QString PartialPackages::fileName(qsizetype index)
{
    // Each package has a file of its own, whatever its link says.
    return QStringLiteral("package-%1.zip").arg(index + 1);
}

QString PartialPackages::recordName(qsizetype index)
{
    return QStringLiteral("package-%1.resume").arg(index + 1);
}

QString PartialPackages::heldName(qsizetype index)
{
    return QStringLiteral("held-%1.zip").arg(index + 1);
}

std::optional<PartialPackages::Record> PartialPackages::readRecord(const QString &name) const
{
    QByteArray text;
    // openFile refuses links, non-regular files and files with a second name, so a missing or
    // refused record leaves the text empty, which parses to an empty object and gives nullopt.
    if (const int descriptor = directory.openFile(name); descriptor >= 0) {
        QFile record;
        if (record.open(descriptor, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
            text = record.read(longestRecord);
        ::close(descriptor);
    }
    const QJsonObject fields = QJsonDocument::fromJson(text).object();
    if (fields.isEmpty())
        return std::nullopt;
    Record record;
    record.link = fields.value(QStringLiteral("link")).toString();
    record.validator = fields.value(QStringLiteral("validator")).toString().toLatin1();
    // A missing size reads as -1, the same value Record uses for an unknown size.
    record.size = qint64(fields.value(QStringLiteral("size")).toDouble(-1));
    record.sha256 = fields.value(QStringLiteral("sha256")).toString().toLatin1();
    return record;
}

void PartialPackages::holdMatching(const QList<Offered> &offered)
{
    held.clear();
    // A fresh directory of this run cannot hold anything from earlier runs, so nothing is held.
    if (!directory.lasts())
        return;
    const QStringList names = directory.fileNames();
    // Held files left over from before are cleared first, so after this call only files moved by
    // it carry held names.
    for (const QString &name : names) {
        if (name.startsWith(heldPrefix))
            directory.removeFile(name);
    }
    for (const QString &name : names) {
        if (!name.startsWith(packagePrefix) || !name.endsWith(recordSuffix))
            continue;
        const std::optional<Record> record = readRecord(name);
        // The record goes as soon as it is read; a package that is taken over gets a new one
        // through writeRecord.
        directory.removeFile(name);
        if (!record || !record->identifies())
            continue;
        // Picks the first offered package with this link that holds nothing yet. With two packages
        // offered under one link, the first matching record goes to index 0 and the next to index
        // 1.
        qsizetype index = 0;
        while (index < offered.size() &&
               (held.contains(index) || offered.at(index).link != record->link))
            ++index;
        const QString data = name.chopped(recordSuffix.size()) + QStringLiteral(".zip");
        // A package file whose seal does not match, or that cannot be renamed, keeps its package-
        // name and is removed by the last loop.
        if (index < offered.size() && record->sha256 == offered.at(index).sha256 &&
            directory.renameFile(data, heldName(index)))
            held.insert(index, *record);
    }
    // What is left of earlier runs is of no further use.
    for (const QString &name : directory.fileNames()) {
        if (name.startsWith(packagePrefix))
            directory.removeFile(name);
    }
}

std::optional<PartialPackages::Record> PartialPackages::takeHeld(qsizetype index)
{
    if (!held.contains(index))
        return std::nullopt;
    const Record record = held.take(index);
    if (!directory.renameFile(heldName(index), fileName(index)))
        return std::nullopt;
    return record;
}

bool PartialPackages::writeRecord(qsizetype index, const Record &record) const
{
    if (!directory.lasts() || !record.identifies())
        return false;
    const QByteArray text =
        QJsonDocument(
            QJsonObject{{QStringLiteral("link"), record.link},
                        {QStringLiteral("validator"), QString::fromLatin1(record.validator)},
                        {QStringLiteral("size"), double(record.size)},
                        {QStringLiteral("sha256"), QString::fromLatin1(record.sha256)}})
            .toJson(QJsonDocument::Compact);
    // createFile removes any entry of this name first, so an old record never survives a failed
    // write.
    const int descriptor = directory.createFile(recordName(index));
    if (descriptor < 0)
        return false;
    // A record cut short is no record: the package then starts again from its first byte.
    const bool written = ::write(descriptor, text.constData(), size_t(text.size())) == text.size();
    ::close(descriptor);
    if (!written)
        removeRecord(index);
    return written;
}

void PartialPackages::removeRecord(qsizetype index) const
{
    directory.removeFile(recordName(index));
}

void PartialPackages::keepUnreached()
{
    for (auto partial = held.cbegin(); partial != held.cend(); ++partial) {
        // The record is written again because holdMatching removed the one this file had.
        if (directory.renameFile(heldName(partial.key()), fileName(partial.key())))
            writeRecord(partial.key(), partial.value());
    }
    held.clear();
}
