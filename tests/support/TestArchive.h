#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Writes ZIP archives for the tests through minizip's zip interface, entry by entry, and can
// damage a written archive on purpose.
class TestArchive
{
public:
    enum class Method { Stored, Deflated };

    explicit TestArchive(const QString &path);
    ~TestArchive();
    TestArchive(const TestArchive &) = delete;
    TestArchive &operator=(const TestArchive &) = delete;

    TestArchive &addFile(const QByteArray &name, const QByteArray &content,
                         Method method = Method::Deflated);
    // A directory entry; the name ends with "/".
    TestArchive &addDirectory(const QByteArray &name);
    // Finishes the archive; false if any step of writing it failed.
    bool close();

    // Writes an archive of every file below sourceDir with Info-ZIP's zip and these options
    // (for example "-fz" for zip64 records, "-0" to store); false if zip failed.
    static bool writeWithInfoZip(const QString &archive, const QString &sourceDir,
                                 const QStringList &options);
    // Whether the entry's central header keeps its sizes in a zip64 extra field.
    static bool hasZip64Sizes(const QString &archive, const QByteArray &entry);

    // Where the stored data of an entry begins in a finished archive, -1 if not found.
    static qint64 dataOffset(const QString &archive, const QByteArray &entry);
    // Where an entry's header in the central directory begins, -1 if not found.
    static qint64 centralHeaderOffset(const QString &archive, const QByteArray &entry);
    static bool overwrite(const QString &archive, qint64 offset, const QByteArray &bytes);
    // Records another compression method for an entry, in its local and its central header.
    static bool setMethod(const QString &archive, const QByteArray &entry, quint16 method);

private:
    bool add(const QByteArray &name, const QByteArray &content, int method);

    void *zip = nullptr;
    bool ok = true;
};
