#pragma once

#include <QByteArray>

class QIODevice;
class QString;

// A package archive read through minizip's unzip interface, one entry after another, starting
// at the first. Entries are streamed in pieces of 4096 bytes and verified against the sizes and
// checksums that the archive records for them.
class PackageArchive
{
public:
    // Names of this many bytes or more are not supported.
    static constexpr int nameBufferSize = 256;

    enum class Extraction { Complete, CannotOpen, Failed };

    explicit PackageArchive(const QString &path);
    ~PackageArchive();
    PackageArchive(const PackageArchive &) = delete;
    PackageArchive &operator=(const PackageArchive &) = delete;

    bool isOpen() const { return archive != nullptr || isEmptyArchive; }
    // False for an archive without entries, or once the walk has passed the last entry.
    bool atEntry() const { return hasCurrentEntry; }

    enum class Name { Read, TooLong, Unreadable };
    // Reads the current entry's name as stored. A name too long for the name buffer is read
    // whole all the same, for the message that refuses it.
    Name currentName(QByteArray &name) const;
    // Writes the current entry to target. Failed covers a read error, a failed write, and
    // content that differs from the recorded size or checksum.
    Extraction extractCurrent(QIODevice &target) const;
    // Moves to the next entry; false when there is none or it cannot be reached.
    bool next();

private:
    static bool holdsEmptyArchive(const QString &path);

    void *archive = nullptr;
    bool isEmptyArchive = false;
    bool hasCurrentEntry = false;
};
