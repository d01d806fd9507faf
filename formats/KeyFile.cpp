/*
 * Reads a key file line by line, decoding each non-blank line as one Base64 key.
 */
#include "KeyFile.h"

#include <QFile>

QList<QByteArray> KeyFile::read(const QString &path)
{
    QFile file(path);
    // A file larger than 64 KiB is refused before anything is read.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 64 * 1024)
        return {};
    QList<QByteArray> keys;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.trimmed().isEmpty())
            continue;
        const QByteArray key =
            QByteArray::fromBase64(line.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
        // A single bad line discards every key of the file, not just that line.
        if (key.size() != keySize)
            return {};
        keys << key;
    }
    return keys;
}
