#pragma once

#include "formats/Problem.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// A package archive: its central directory read into a list of entries, each entry's content
// read raw from the archive and inflated here, checked against the size and checksum that the
// central directory records for it, zip64 values included. The archive is read through one
// descriptor, by large reads that serve many entries each, and several threads may extract at
// once. Every failure is described, as the user is to read it.
class PackageArchive
{
public:
    explicit PackageArchive(const QString &path);
    // Reads the archive through the descriptor, which stays the caller's: whatever stands at the
    // file's path meanwhile, these are the bytes read.
    explicit PackageArchive(int descriptor);
    ~PackageArchive();
    PackageArchive(const PackageArchive &) = delete;
    PackageArchive &operator=(const PackageArchive &) = delete;

    // False when the file is no archive that can be read.
    bool isOpen() const { return opened; }
    const QString &errorString() const { return error; }

    // An entry's figures as recorded in the central directory, zip64 values in place.
    struct EntryFigures
    {
        int method = 0;
        unsigned long crc = 0;
        std::uint64_t compressedSize = 0;
        std::uint64_t uncompressedSize = 0;
    };
    // An entry as the central directory describes it.
    struct Entry
    {
        QByteArray name;
        EntryFigures figures;
        // Whether the entry is one this reader can extract (stored or deflated, not encrypted);
        // without it, why not.
        bool supported = false;
        QString problem;
        std::uint64_t localHeader = 0;
    };
    // Lists the entries in the central directory's order; false (errorString() set) at the
    // first entry that cannot be read, with the entries before it listed.
    bool entries(QList<Entry> &listed);

    // What one extraction at a time needs of its own: a window of the archive's bytes, kept
    // from one entry to the next so that neighbouring entries are read at once, and the
    // inflated piece.
    struct Buffers
    {
        std::vector<char> window;
        std::uint64_t windowStart = 0;
        std::uint64_t windowLength = 0;
        std::vector<char> output;
    };
    // Takes the bytes of an entry, in order; false when they cannot be kept.
    using Sink = std::function<bool(const char *data, qsizetype size)>;
    // Hands a listed entry's content to the sink; a problem, as the user is to read it, when
    // it cannot be located, on a read error or a failed write, and when its content differs
    // from the recorded size or checksum. Reads through the descriptor only.
    Problem extract(const Entry &entry, const Sink &write, Buffers &buffers) const;

private:
    // The archive is read in windows of this size, and inflated into pieces of up to this size:
    // a file of up to a mebibyte is written in one call.
    static constexpr std::uint64_t windowSize = 1024 * 1024;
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

    // Where the central directory lies, and how far the archive's own offsets are shifted by
    // bytes before it (as a self-extracting archive has).
    struct Directory
    {
        std::uint64_t start = 0;
        std::uint64_t entryCount = 0;
        std::uint64_t shift = 0;
    };

    void open();
    bool findDirectory(Directory &found) const;
    // Reads length bytes at position into buffers' window unless they are there already;
    // the bytes, or nullptr when the archive does not hold them all.
    const char *bytesAt(std::uint64_t position, std::uint64_t length, Buffers &buffers) const;
    // Reads an entry's central header at position, moving position past it.
    bool readEntry(std::uint64_t &position, Entry &entry, Buffers &buffers);
    bool locateData(const Entry &entry, std::uint64_t &dataStart, Buffers &buffers) const;
    bool copyEntry(std::uint64_t position, std::uint64_t size, EntryWriter &writer,
                   Buffers &buffers) const;
    bool inflateEntry(std::uint64_t position, std::uint64_t size, EntryWriter &writer,
                      Buffers &buffers) const;

    bool fail(const QString &message);

    int descriptor = -1;
    bool ownsDescriptor = false;
    std::uint64_t size = 0;
    bool opened = false;
    Directory directory;
    QString error;
};
