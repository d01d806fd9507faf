#pragma once

#include <QByteArray>

#include <cstdint>

class QIODevice;
class QString;

// A package archive read through minizip's unzip interface, one entry after another, starting
// at the first. Entries are streamed in pieces and verified against the sizes and checksums
// that the archive records for them, zip64 sizes included.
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
    static constexpr unsigned pieceSize = 64 * 1024;

    // An entry's figures as recorded in the central directory, zip64 values in place.
    struct EntryFigures
    {
        int method = 0;
        unsigned long crc = 0;
        std::uint64_t compressedSize = 0;
        std::uint64_t uncompressedSize = 0;
    };
    // Writes an entry's content to the target, keeping its size and checksum.
    struct EntryWriter
    {
        QIODevice &target;
        std::uint64_t expectedSize;
        std::uint64_t size = 0;
        unsigned long checksum = 0;

        bool write(const char *data, qsizetype length);
    };

    static bool holdsEmptyArchive(const QString &path);
    bool currentFigures(EntryFigures &figures) const;
    // Reads up to one piece of the current entry's raw data, counting it off remaining.
    int readRaw(char *buffer, std::uint64_t &remaining) const;
    bool copyCurrent(const EntryFigures &figures, EntryWriter &writer) const;
    bool inflateCurrent(const EntryFigures &figures, EntryWriter &writer) const;

    void *archive = nullptr;
    bool isEmptyArchive = false;
    bool hasCurrentEntry = false;
};
