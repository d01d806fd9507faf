#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// A package archive read through minizip's unzip interface, one entry after another, starting
// at the first. The archive is read through one descriptor, in large pieces. Entries are streamed
// in pieces and verified against the sizes and checksums that the archive records for them, zip64
// sizes included. Every failure is described, as the user is to read it, by errorString().
class PackageArchive
{
public:
    // Names of this many bytes or more are not supported.
    static constexpr int nameBufferSize = 256;

    explicit PackageArchive(const QString &path);
    // Reads the archive through the descriptor, which stays the caller's: whatever stands at the
    // file's path meanwhile, these are the bytes read.
    explicit PackageArchive(int descriptor);
    ~PackageArchive();
    PackageArchive(const PackageArchive &) = delete;
    PackageArchive &operator=(const PackageArchive &) = delete;

    // False when the file is no archive that can be read.
    bool isOpen() const { return archive != nullptr || isEmptyArchive; }
    const QString &errorString() const { return error; }
    // False for an archive without entries, or once the walk has passed the last entry.
    bool atEntry() const { return hasCurrentEntry; }

    // Reads the current entry's name as stored; false when it cannot be read, or is too long
    // for the name buffer (it is read whole all the same, for the message that refuses it).
    bool currentName(QByteArray &name);
    // Takes the bytes of an entry, in order; false when they cannot be kept.
    using Sink = std::function<bool(const char *data, qsizetype size)>;
    // Hands the current entry's content to the sink; false when it cannot be opened, on a read
    // error or a failed write, and when its content differs from the recorded size or checksum.
    bool extractCurrent(const Sink &write);
    // Moves to the next entry; false when there is none or it cannot be reached.
    bool next();

    // An entry's figures as recorded in the central directory, zip64 values in place.
    struct EntryFigures
    {
        int method = 0;
        unsigned long crc = 0;
        std::uint64_t compressedSize = 0;
        std::uint64_t uncompressedSize = 0;
    };
    // An entry as the central directory and its local header place it in the archive.
    struct Entry
    {
        QByteArray name;
        EntryFigures figures;
        // Where its compressed data starts; without it, why it cannot be extracted.
        bool located = false;
        std::uint64_t dataStart = 0;
        QString problem;
    };
    // Lists the entries from the current one on, in order, each located in the archive; false
    // (errorString() set) at the first entry whose name cannot be read, with the entries before
    // it listed.
    bool entries(QList<Entry> &listed);
    // What one extraction at a time needs of its own.
    struct Buffers
    {
        std::vector<char> input;
        std::vector<char> output;
    };
    // Hands a listed entry's content to the sink, as extractCurrent() does, reading through the
    // descriptor only: several threads may extract at once, each with buffers of its own. False
    // with problem set as errorString() would be.
    bool extract(const Entry &entry, const Sink &write, Buffers &buffers, QString &problem) const;

private:
    // Compressed data is read straight from the archive in pieces of this size, and inflated
    // into pieces of this size: a file of up to a mebibyte is written in one call.
    static constexpr qsizetype pieceSize = 1024 * 1024;

    // Hands an entry's content to the sink, keeping its size and checksum.
    struct EntryWriter
    {
        const Sink &target;
        std::uint64_t expectedSize;
        std::uint64_t size = 0;
        unsigned long checksum = 0;

        bool write(const char *data, qsizetype length);
    };

    struct Reader;

    void open();
    bool holdsEmptyArchive() const;
    bool currentFigures(EntryFigures &figures);
    // The current entry, located; false when its name cannot be read.
    bool currentEntry(Entry &entry);
    // Reads up to one piece of compressed data from position into input, counting it off
    // remaining; the number of bytes, 0 at the end, -1 on a read error.
    qint64 readRaw(std::uint64_t &position, std::uint64_t &remaining, Buffers &buffers) const;
    bool copyEntry(const Entry &entry, EntryWriter &writer, Buffers &buffers) const;
    bool inflateEntry(const Entry &entry, EntryWriter &writer, Buffers &buffers) const;

    bool fail(const QString &message);

    std::unique_ptr<Reader> reader;
    void *archive = nullptr;
    QString error;
    // The name of the current entry, once read: the messages name it.
    QByteArray entryName;
    Buffers buffers;
    std::vector<char> extraField;
    bool isEmptyArchive = false;
    bool hasCurrentEntry = false;
};
