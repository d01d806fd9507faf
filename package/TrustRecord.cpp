/*
 * Reads and writes the record of trusted keys. The record is a header line, one "key" line for
 * each base64 key of 32 bytes, an optional "signed-texts" line, and a final newline. read accepts
 * only that form, with at least one key, and otherwise leaves the record empty with an error. text
 * writes the form that read accepts.
 */
#include "TrustRecord.h"

#include "catalogue/translated.h"

#include <QFile>
#include <QFileInfo>

namespace {

const QByteArray header = QByteArrayLiteral("wiro-trusted-keys 1");
constexpr qint64 largestRecord = 64 * 1024;
constexpr int keySize = 32;

} // namespace

bool TrustRecord::read(const QString &path)
{
    keys.clear();
    signedTexts = false;
    error.clear();
    const QFileInfo info(path);
    // A path that is absent and is no dangling link is an empty record. A dangling link goes on,
    // fails isFile and is refused.
    if (!info.exists() && !info.isSymLink())
        return true;
    QFile file(path);
    QList<QByteArray> lines;
    if (info.isFile() && info.size() <= largestRecord && file.open(QIODevice::ReadOnly))
        lines = file.readAll().split('\n');
    // Splitting on newline leaves an empty last element when the text ends with one, so only
    // elements 1 to size-2 are read. For example, a header, one key line and a final newline give
    // three elements and one line to read.
    bool valid = !lines.isEmpty() && lines.first() == header && lines.last().isEmpty();
    for (qsizetype at = 1; valid && at + 1 < lines.size(); ++at) {
        const QList<QByteArray> words = lines.at(at).split(' ');
        if (words.size() == 2 && words.first() == "key") {
            const QByteArray key =
                QByteArray::fromBase64(words.at(1), QByteArray::AbortOnBase64DecodingErrors);
            valid = key.size() == keySize;
            keys << key;
        } else if (lines.at(at) == "signed-texts") {
            signedTexts = true;
        } else {
            valid = false;
        }
    }
    // A well-formed record without a key is refused like a damaged one.
    if (!valid || keys.isEmpty()) {
        keys.clear();
        signedTexts = false;
        error = translated("translation", "The record of the publisher's key cannot be read: %1")
                    .arg(path);
        return false;
    }
    return true;
}

QByteArray TrustRecord::text(const QList<QByteArray> &trustedKeys, bool textsSigned)
{
    QByteArray text = header + '\n';
    for (const QByteArray &key : trustedKeys)
        text += "key " + key.toBase64() + '\n';
    if (textsSigned)
        text += "signed-texts\n";
    return text;
}
