#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// A component's description file in a release directory (N.release): lines of "key=value",
// read the way the update server reads them and changed the way the publisher keeps them. A
// value is the text after "=" without the blanks around it, and without the double quotes
// around it, which keep its blanks; it may hold the escapes \n, \t, \r, \", \\ and \xHHHH,
// as QSettings writes them. A comma is text like any other. Lines that
// start with ";" or "#" are comments, "[...]" lines are section headers; both are ignored, as
// is a line without "=". Changing a key rewrites its line alone: every other line, comments
// and order included, stays byte for byte.
class ReleaseDescription
{
public:
    // Reads the file; false with errorString() set when it cannot be read. A file that does
    // not exist is an empty description.
    bool read(const QString &path);
    const QString &errorString() const { return error; }

    bool contains(const QString &key) const;
    // The value of the key's last line; empty when there is none.
    QString value(const QString &key) const;
    // Sets the key: its last line is rewritten in place, or a line is added at the end.
    void set(const QString &key, const QString &value);

    // Writes the description to its file, beside and renamed into place; false with
    // errorString() set on failure.
    bool save();
    const QString &path() const { return filePath; }

private:
    struct Line
    {
        QByteArray text;
        QString key;
        QString value;
    };

    static bool parse(const QByteArray &text, QString &key, QString &value);
    static QByteArray written(const QString &key, const QString &value);
    qsizetype lastLineOf(const QString &key) const;

    QString filePath;
    QList<Line> lines;
    // Whether the file's last line ended with a line feed.
    bool endsWithLineFeed = true;
    QString error;
};
