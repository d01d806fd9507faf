/*
 * Reads, edits and writes a key=value description file while keeping each line's original text, so
 * untouched lines, comments and the absence of a final line feed survive a save. read() splits the
 * file into lines and parses each; value() and contains() look up the last line carrying a key;
 * set() rewrites that line or appends a new one; save() writes all the lines back in one
 * replacement.
 */
#include "ReleaseDescription.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cctype>

namespace {

// A description is a few kilobytes; a larger file is no description.
constexpr qint64 largestDescription = 1024 * 1024;

} // namespace

bool ReleaseDescription::read(const QString &path)
{
    // All state is reset, so a failed read leaves no lines from an earlier file.
    filePath = path;
    lines.clear();
    error.clear();
    endsWithLineFeed = true;
    QFile file(path);
    // A missing file reads as an empty description, so set() followed by save() creates it.
    if (!QFileInfo::exists(path))
        return true;
    if (!QFileInfo(path).isFile() || QFileInfo(path).size() > largestDescription ||
        !file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1").arg(path);
        return false;
    }
    QByteArray content = file.readAll();
    // For example, "a=1" without a final newline sets endsWithLineFeed to false, and save() later
    // drops the newline it adds.
    endsWithLineFeed = content.isEmpty() || content.endsWith('\n');
    if (content.endsWith('\n'))
        content.chop(1);
    // Both "" and "\n" give no lines at all.
    if (content.isEmpty() && endsWithLineFeed)
        return true;
    const QList<QByteArray> texts = content.split('\n');
    for (const QByteArray &text : texts) {
        // Lines that are not key=value keep their text for save(), with an empty key and value.
        Line line{text, QString(), QString()};
        parse(text, line.key, line.value);
        lines.append(line);
    }
    return true;
}

bool ReleaseDescription::parse(const QByteArray &text, QString &key, QString &value)
{
    const QByteArray trimmed = text.trimmed();
    const qsizetype equals = trimmed.indexOf('=');
    // An "=" at position 0 gives no key, so "=x" is kept as text only.
    if (trimmed.isEmpty() || trimmed.startsWith(';') || trimmed.startsWith('#') ||
        trimmed.startsWith('[') || equals <= 0)
        return false;
    key = QString::fromUtf8(trimmed.left(equals).trimmed());
    QByteArray raw = trimmed.mid(equals + 1).trimmed();
    // Quotes are stripped only when both ends hold one.
    if (raw.size() >= 2 && raw.startsWith('"') && raw.endsWith('"'))
        raw = raw.mid(1, raw.size() - 2);
    // Escapes as QSettings writes them, quoted or not: \n, \t, \r, \", \\ and \x with up
    // to four hexadecimal digits for a character.
    const QString escaped = QString::fromUtf8(raw);
    value.clear();
    for (qsizetype at = 0; at < escaped.size(); ++at) {
        const QChar c = escaped.at(at);
        // A backslash at the very end stays as it is.
        if (c != u'\\' || at + 1 >= escaped.size()) {
            value += c;
            continue;
        }
        const QChar next = escaped.at(++at);
        if (next == u'n') {
            value += u'\n';
        } else if (next == u't') {
            value += u'\t';
        } else if (next == u'r') {
            value += u'\r';
        } else if (next == u'x') {
            qsizetype digits = 0;
            // For example, "\x41z" reads the two hex digits 41 as 'A', then continues at 'z'.
            while (digits < 4 && at + 1 + digits < escaped.size() &&
                   isxdigit(escaped.at(at + 1 + digits).toLatin1()))
                ++digits;
            value += QChar(escaped.mid(at + 1, digits).toUShort(nullptr, 16));
            at += digits;
        } else {
            value += next;
        }
    }
    return true;
}

QByteArray ReleaseDescription::written(const QString &key, const QString &value)
{
    const QByteArray bytes = value.toUtf8();
    // Plain where it reads back as it is; quoted, with escapes, where it would not.
    const bool plain = !bytes.contains('\n') && !bytes.contains('\r') && !bytes.contains('\t') &&
                       !bytes.contains('\\') && bytes == bytes.trimmed() &&
                       !(bytes.startsWith('"') && bytes.endsWith('"') && bytes.size() > 1);
    if (plain)
        return key.toUtf8() + '=' + bytes;
    QByteArray quoted;
    for (const char c : bytes) {
        if (c == '\n')
            quoted += "\\n";
        else if (c == '\t')
            quoted += "\\t";
        else if (c == '\r')
            quoted += "\\r";
        else if (c == '"' || c == '\\')
            quoted += QByteArray(1, '\\') + c;
        else
            quoted += c;
    }
    return key.toUtf8() + "=\"" + quoted + '"';
}

qsizetype ReleaseDescription::lastLineOf(const QString &key) const
{
    // Searching from the end makes the last of duplicate keys win for value(), contains() and
    // set().
    for (qsizetype at = lines.size() - 1; at >= 0; --at) {
        if (lines.at(at).key == key)
            return at;
    }
    return -1;
}

bool ReleaseDescription::contains(const QString &key) const
{
    return lastLineOf(key) >= 0;
}

QString ReleaseDescription::value(const QString &key) const
{
    const qsizetype at = lastLineOf(key);
    return at < 0 ? QString() : lines.at(at).value;
}

void ReleaseDescription::set(const QString &key, const QString &value)
{
    const qsizetype at = lastLineOf(key);
    const Line line{written(key, value), key, value};
    if (at >= 0) {
        // Only that last line is rewritten; earlier lines with the same key stay as they are.
        lines[at] = line;
        return;
    }
    // A new key goes at the end, after a line feed the file may have lacked.
    endsWithLineFeed = true;
    lines.append(line);
}

bool ReleaseDescription::save()
{
    QByteArray content;
    for (const Line &line : std::as_const(lines))
        content += line.text + '\n';
    // The file keeps its original lack of a final line feed.
    if (!endsWithLineFeed && !content.isEmpty())
        content.chop(1);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves the old description intact.
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() ||
        !file.commit()) {
        error = QStringLiteral("cannot write %1").arg(filePath);
        return false;
    }
    return true;
}
