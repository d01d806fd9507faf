/*
 * Reads and writes the record of installed updates, a JSON object whose values are whole
 * timestamps from 0 to 4294967295. read refuses the whole file on any bad value and leaves the
 * entries empty. toJson writes the map back as numbers, each of which a double holds exactly.
 */
#include "UpdateRecord.h"

#include "catalogue/translated.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace {

// A record is a few hundred bytes; a larger file is no record.
constexpr qint64 largestRecord = 1024 * 1024;

} // namespace

bool UpdateRecord::read(const QString &path)
{
    entries.clear();
    error.clear();
    const QFileInfo info(path);
    // A path that is absent and is no dangling link is an empty record. A file that is too large,
    // cannot be read or is not JSON leaves the document null, which is not an object.
    if (!info.exists() && !info.isSymLink())
        return true;
    QFile file(path);
    QJsonParseError parsed{};
    QJsonDocument document;
    if (info.isFile() && info.size() <= largestRecord && file.open(QIODevice::ReadOnly))
        document = QJsonDocument::fromJson(file.readAll(), &parsed);
    bool valid = document.isObject();
    const QJsonObject object = document.object();
    for (auto entry = object.constBegin(); valid && entry != object.constEnd(); ++entry) {
        const double value = entry.value().toDouble(-1);
        // Each value must be a JSON number with no fraction that fits an unsigned int: 12.5, -1
        // and 4294967296 are refused. An empty object passes as an empty record.
        valid = entry.value().isDouble() && value >= 0 && value <= 4294967295.0 &&
                std::floor(value) == value;
        if (valid)
            entries.insert(entry.key(), static_cast<unsigned int>(value));
    }
    if (!valid) {
        entries.clear();
        error = translated("translation", "The record of installed updates cannot be read: %1")
                    .arg(path);
    }
    return valid;
}

QByteArray UpdateRecord::toJson() const
{
    QJsonObject object;
    for (auto entry = entries.constBegin(); entry != entries.constEnd(); ++entry)
        object.insert(entry.key(), static_cast<double>(entry.value()));
    return QJsonDocument(object).toJson();
}
