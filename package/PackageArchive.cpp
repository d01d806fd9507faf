/*
 * Reads a zip package from a file descriptor, closing it at the end only when it was opened from a
 * path. Opening finds the central directory through the end record, or the zip64 one where the
 * locator names it, and allows for bytes put before the archive. entries() walks the central
 * headers into Entry values, and extract() takes one of them: it checks the local header, then
 * copies stored data or inflates raw deflate data through an EntryWriter that checks the size and
 * CRC. Every read goes through bytesAt and a caller-held Buffers window, so the const readers keep
 * no read state of their own.
 */
#include "PackageArchive.h"

#include "catalogue/translated.h"
#include "formats/EntryName.h"

#include <QFile>
#include <QString>
#include <QtEndian>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

namespace {

// Record signatures, compared with each record's first four bytes read little-endian.
constexpr quint32 localHeaderSignature = 0x04034b50;
constexpr quint32 centralHeaderSignature = 0x02014b50;
constexpr quint32 endRecordSignature = 0x06054b50;
constexpr quint32 zip64EndRecordSignature = 0x06064b50;
constexpr quint32 zip64LocatorSignature = 0x07064b50;

// Fixed parts of each record, before its variable-length name, extra field or comment;
// longestComment is the largest value the 16-bit comment length can hold.
constexpr std::uint64_t localHeaderSize = 30;
constexpr std::uint64_t centralHeaderSize = 46;
constexpr std::uint64_t endRecordSize = 22;
constexpr std::uint64_t zip64LocatorSize = 20;
constexpr std::uint64_t zip64EndRecordSize = 56;
constexpr std::uint64_t longestComment = 0xffff;

// A 32-bit field holding this stands for a 64-bit value in the zip64 extra field.
constexpr std::uint64_t inZip64Field = 0xffffffffU;
constexpr quint16 zip64ExtraField = 0x0001;
// An entry whose bit 0 is set is encrypted.
constexpr quint16 encryptedFlag = 0x0001;

quint16 u16(const char *at)
{
    return qFromLittleEndian<quint16>(at);
}

quint32 u32(const char *at)
{
    return qFromLittleEndian<quint32>(at);
}

quint64 u64(const char *at)
{
    return qFromLittleEndian<quint64>(at);
}

// Takes the zip64 values of an entry's central header from its extra fields: each field that
// holds 0xFFFFFFFF (0xFFFF for the disk) is given there, in this order. False when the extra
// fields are malformed or lack a value they must hold.
bool readZip64Values(const char *extra, std::uint64_t length, std::uint64_t &uncompressedSize,
                     std::uint64_t &compressedSize, std::uint64_t &localHeader, std::uint64_t &disk)
{
    // Extra fields are laid out as a 2-byte id, a 2-byte data length and the data. Fewer than 4
    // trailing bytes end the walk. When no zip64 field is present, the values stay as the header
    // gave them.
    for (std::uint64_t at = 0; at + 4 <= length;) {
        const quint16 id = u16(extra + at);
        const std::uint64_t end = at + 4 + u16(extra + at + 2);
        if (end > length)
            return false;
        if (id == zip64ExtraField) {
            std::uint64_t value = at + 4;
            const std::pair<std::uint64_t *, std::uint64_t> fields[] = {
                {&uncompressedSize, inZip64Field},
                {&compressedSize, inZip64Field},
                {&localHeader, inZip64Field},
                {&disk, 0xffff}};
            for (const auto &[field, marker] : fields) {
                if (*field != marker)
                    continue;
                // Only the disk number is 4 bytes wide. For example, when only compressedSize
                // holds the marker, it is read from the first 8 bytes of the field's data.
                const std::uint64_t width = marker == 0xffff ? 4 : 8;
                if (value + width > end)
                    return false;
                *field = width == 4 ? u32(extra + value) : u64(extra + value);
                value += width;
            }
            return true;
        }
        at = end;
    }
    return true;
}

} // namespace

// A failed open leaves -1, which open() rejects.
PackageArchive::PackageArchive(const QString &path)
    : descriptor(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)),
      ownsDescriptor(true)
{
    open();
}

PackageArchive::PackageArchive(int archiveDescriptor) : descriptor(archiveDescriptor)
{
    open();
}

PackageArchive::~PackageArchive()
{
    if (ownsDescriptor && descriptor >= 0)
        ::close(descriptor);
}

void PackageArchive::open()
{
    struct stat status
    {
    };
    // Only a regular file is accepted; its size is taken once, and every later bounds check is
    // made against it.
    opened = descriptor >= 0 && ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
    size = opened ? static_cast<std::uint64_t>(status.st_size) : 0;
    opened = opened && findDirectory(directory);
    if (!opened)
        error = translated("translation", "Unable to open update archive");
}

bool PackageArchive::findDirectory(Directory &found) const
{
    if (size < endRecordSize)
        return false;
    // The end record is the last one in the archive, followed by its comment only.
    Buffers tail;
    const std::uint64_t tailLength = qMin(size, endRecordSize + longestComment);
    const char *bytes = bytesAt(size - tailLength, tailLength, tail);
    if (!bytes)
        return false;
    // The counter is decremented before each test, so the first offset tried is tailLength - 22,
    // the last place a whole end record fits, and offset 0 is the last. For a 100-byte file the
    // scan runs from 78 down to 0.
    std::uint64_t record = tailLength - endRecordSize + 1;
    do {
        if (record-- == 0)
            return false;
    } while (u32(bytes + record) != endRecordSignature);
    const char *end = bytes + record;
    std::uint64_t endPosition = size - tailLength + record;

    std::uint64_t disk = u16(end + 4);
    std::uint64_t directoryDisk = u16(end + 6);
    std::uint64_t entriesOnDisk = u16(end + 8);
    std::uint64_t entryCount = u16(end + 10);
    std::uint64_t directorySize = u32(end + 12);
    std::uint64_t directoryStart = u32(end + 16);

    // A zip64 end record, named by the locator just before the end record, holds the values
    // that do not fit.
    if (record >= zip64LocatorSize && u32(end - zip64LocatorSize) == zip64LocatorSignature &&
        u32(end - zip64LocatorSize + 4) == 0 && u32(end - zip64LocatorSize + 16) == 1) {
        // The locator must name disk 0 of one disk in all. If no zip64 signature is found at the
        // offset it gives, the 16- and 32-bit values from the end record stay in use.
        const std::uint64_t zip64Position = u64(end - zip64LocatorSize + 8);
        Buffers header;
        const char *zip64 = bytesAt(zip64Position, zip64EndRecordSize, header);
        if (zip64 && u32(zip64) == zip64EndRecordSignature) {
            disk = u32(zip64 + 16);
            directoryDisk = u32(zip64 + 20);
            entriesOnDisk = u64(zip64 + 24);
            entryCount = u64(zip64 + 32);
            directorySize = u64(zip64 + 40);
            directoryStart = u64(zip64 + 48);
            endPosition = zip64Position;
        }
    }

    // One disk only; the directory ends where the end records start, unless bytes were put
    // before the archive, which shift every offset it records.
    if (disk != 0 || directoryDisk != 0 || entriesOnDisk != entryCount ||
        directorySize > endPosition || directoryStart > endPosition - directorySize)
        return false;
    // The checks above keep both subtractions from underflowing. For example, with the end records
    // at 1000, a 200-byte directory recorded at 700 gives shift 100, and the directory is read
    // from 800.
    found.shift = endPosition - directorySize - directoryStart;
    found.start = directoryStart + found.shift;
    found.entryCount = entryCount;
    return true;
}

// The pointer returned stays valid only until the next bytesAt on the same Buffers. The test is
// written to avoid overflow, so a range past the end fails and nothing is read.
const char *PackageArchive::bytesAt(std::uint64_t position, std::uint64_t length,
                                    Buffers &buffers) const
{
    if (length > size || position > size - length)
        return nullptr;
    if (position >= buffers.windowStart &&
        position + length <= buffers.windowStart + buffers.windowLength)
        return buffers.window.data() + (position - buffers.windowStart);

    // At least windowSize bytes are read, cut off at the end of the file, so that later small
    // reads nearby come from memory.
    const std::uint64_t wanted = qMin(qMax(length, windowSize), size - position);
    if (buffers.window.size() < wanted)
        buffers.window.resize(static_cast<size_t>(wanted));
    buffers.windowStart = position;
    buffers.windowLength = 0;
    while (buffers.windowLength < wanted) {
        // pread leaves the descriptor's offset untouched. A read of zero bytes, where the file is
        // shorter than the size taken at opening, fails like an error does.
        const ssize_t read = ::pread(descriptor, buffers.window.data() + buffers.windowLength,
                                     static_cast<size_t>(wanted - buffers.windowLength),
                                     static_cast<off_t>(position + buffers.windowLength));
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0) {
            // The window is emptied so that a partly filled buffer is never served later.
            buffers.windowLength = 0;
            return nullptr;
        }
        buffers.windowLength += static_cast<std::uint64_t>(read);
    }
    return buffers.window.data();
}

bool PackageArchive::fail(const QString &message)
{
    error = message;
    return false;
}

// Entries read before a failure stay appended to listed.
bool PackageArchive::entries(QList<Entry> &listed)
{
    if (!opened)
        return false;
    Buffers buffers;
    std::uint64_t position = directory.start;
    for (std::uint64_t index = 0; index < directory.entryCount; ++index) {
        Entry entry;
        if (!readEntry(position, entry, buffers))
            return false;
        listed.append(std::move(entry));
    }
    return true;
}

// Only an unreadable header or an overlong name stops the listing. An entry that cannot be
// extracted is still listed, with supported false and its problem set.
bool PackageArchive::readEntry(std::uint64_t &position, Entry &entry, Buffers &buffers)
{
    const char *header = bytesAt(position, centralHeaderSize, buffers);
    if (!header || u32(header) != centralHeaderSignature)
        return fail(translated("translation", "Cannot read file from archive!"));
    // All fixed fields are taken before the next bytesAt, which may replace the window that header
    // points into.
    const quint16 flags = u16(header + 8);
    entry.figures.method = u16(header + 10);
    entry.figures.crc = u32(header + 16);
    entry.figures.compressedSize = u32(header + 20);
    entry.figures.uncompressedSize = u32(header + 24);
    const std::uint64_t nameLength = u16(header + 28);
    const std::uint64_t extraLength = u16(header + 30);
    const std::uint64_t commentLength = u16(header + 32);
    std::uint64_t disk = u16(header + 34);
    std::uint64_t localHeader = u32(header + 42);

    // The name and extra field are fetched together, so name + nameLength still points at the
    // extra field when the zip64 values are read.
    const char *name = bytesAt(position + centralHeaderSize, nameLength + extraLength, buffers);
    if (!name)
        return fail(translated("translation", "Cannot read file from archive!"));
    entry.name = QByteArray(name, static_cast<qsizetype>(nameLength));
    if (nameLength > EntryName::longest)
        return fail(translated("translation", "File name too long in update archive: %1")
                        .arg(QString::fromLatin1(entry.name)));
    // The comment is skipped unread; position now stands at the next central header.
    position += centralHeaderSize + nameLength + extraLength + commentLength;

    entry.supported =
        readZip64Values(name + nameLength, extraLength, entry.figures.uncompressedSize,
                        entry.figures.compressedSize, localHeader, disk) &&
        (entry.figures.method == 0 || entry.figures.method == Z_DEFLATED) &&
        (flags & encryptedFlag) == 0 && disk == 0 && localHeader <= size - directory.shift;
    // Recorded offsets count from the archive's start, so the shift of any prepended bytes is
    // added here.
    entry.localHeader = localHeader + directory.shift;
    if (!entry.supported)
        entry.problem = translated("translation", "Cannot extract update file (%1)!")
                            .arg(QString::fromLatin1(entry.name));
    return true;
}

bool PackageArchive::locateData(const Entry &entry, std::uint64_t &dataStart,
                                Buffers &buffers) const
{
    const char *header = bytesAt(entry.localHeader, localHeaderSize, buffers);
    // The local header must agree with the central one on the method and name length. Its own
    // extra length, which may differ from the central one, decides where the data starts.
    if (!header || u32(header) != localHeaderSignature || u16(header + 8) != entry.figures.method ||
        u16(header + 26) != entry.name.size())
        return false;
    dataStart = entry.localHeader + localHeaderSize + u16(header + 26) + u16(header + 28);
    return dataStart <= size && entry.figures.compressedSize <= size - dataStart;
}

// On success the returned Problem is empty. The method and sizes come from the central directory,
// never from the local header.
Problem PackageArchive::extract(const Entry &entry, const Sink &target, Buffers &buffers) const
{
    std::uint64_t dataStart = 0;
    if (!entry.supported || !locateData(entry, dataStart, buffers))
        return Problem(translated("translation", "Cannot extract update file (%1)!")
                           .arg(QString::fromLatin1(entry.name)));
    const EntryFigures &figures = entry.figures;
    EntryWriter writer{target, figures.uncompressedSize};
    const bool intact = figures.method == Z_DEFLATED
                            ? inflateEntry(dataStart, figures.compressedSize, writer, buffers)
                            : copyEntry(dataStart, figures.compressedSize, writer, buffers);
    // Stored and deflated data must both yield exactly the recorded size and CRC.
    if (!intact || writer.size != figures.uncompressedSize || writer.checksum != figures.crc)
        return Problem(translated("translation", "Cannot read file from archive!"));
    return Problem();
}

bool PackageArchive::EntryWriter::write(const char *data, qsizetype length)
{
    // Size is counted before the sink is called, so bytes past the recorded size never reach it.
    size += static_cast<std::uint64_t>(length);
    // More than the recorded size is never written: the entry is damaged or lies.
    if (size > expectedSize || !target(data, length))
        return false;
    checksum =
        crc32_z(checksum, reinterpret_cast<const Bytef *>(data), static_cast<size_t>(length));
    return true;
}

bool PackageArchive::copyEntry(std::uint64_t position, std::uint64_t remaining, EntryWriter &writer,
                               Buffers &buffers) const
{
    while (remaining > 0) {
        // Stored data is passed on unchanged, one piece at a time.
        const std::uint64_t piece = qMin<std::uint64_t>(remaining, pieceSize);
        const char *bytes = bytesAt(position, piece, buffers);
        if (!bytes || !writer.write(bytes, static_cast<qsizetype>(piece)))
            return false;
        position += piece;
        remaining -= piece;
    }
    return true;
}

bool PackageArchive::inflateEntry(std::uint64_t position, std::uint64_t remaining,
                                  EntryWriter &writer, Buffers &buffers) const
{
    z_stream stream{};
    // Negative window bits select raw deflate, with no zlib header or trailer, as zip stores it.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return false;
    // The output buffer holds at most one piece and never less than one byte, so an empty entry
    // still gives inflate room.
    buffers.output.resize(static_cast<size_t>(
        qBound<std::uint64_t>(1, writer.expectedSize, static_cast<std::uint64_t>(pieceSize))));
    bool ended = false;
    for (bool intact = true; intact && !ended;) {
        // New input is fetched only once the last piece is used up, so the window never moves
        // while the stream still points into it; the output buffer lies outside that window.
        if (stream.avail_in == 0) {
            // Compressed data used up before the end of the deflate stream: truncated.
            const std::uint64_t piece = qMin<std::uint64_t>(remaining, pieceSize);
            const char *bytes = piece > 0 ? bytesAt(position, piece, buffers) : nullptr;
            // With no compressed bytes left before the stream has ended, the loop stops and false
            // is returned.
            if (!bytes)
                break;
            stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes));
            stream.avail_in = static_cast<uInt>(piece);
            position += piece;
            remaining -= piece;
        }
        stream.next_out = reinterpret_cast<Bytef *>(buffers.output.data());
        stream.avail_out = static_cast<uInt>(buffers.output.size());
        const int result = inflate(&stream, Z_NO_FLUSH);
        const auto produced = static_cast<qsizetype>(buffers.output.size() - stream.avail_out);
        // With input at hand and room for output, no progress means damaged data.
        intact = (result == Z_OK || result == Z_STREAM_END ||
                  (result == Z_BUF_ERROR && stream.avail_in == 0)) &&
                 writer.write(buffers.output.data(), produced);
        ended = intact && result == Z_STREAM_END;
    }
    inflateEnd(&stream);
    // Only a stream that reached its end counts; compressed bytes left after the end are ignored.
    return ended;
}
