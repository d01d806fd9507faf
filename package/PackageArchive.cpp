#include "PackageArchive.h"

#include "catalogue/translated.h"

#include <QFile>
#include <QString>
#include <QtEndian>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

// The archive's bytes for minizip, through a descriptor and a read-ahead buffer: minizip reads
// in small pieces and seeks before each. It reads the central directory and the local headers
// only (the entries' data are read past it), so the buffer is small.
struct PackageArchive::Reader
{
    static constexpr qint64 bufferSize = 16 * 1024;

    int descriptor = -1;
    bool ownsDescriptor = false;
    qint64 size = 0;
    qint64 position = 0;
    bool failed = false;
    std::vector<char> buffer = std::vector<char>(bufferSize);
    qint64 bufferStart = 0;
    qint64 bufferLength = 0;

    ~Reader()
    {
        if (ownsDescriptor && descriptor >= 0)
            ::close(descriptor);
    }

    qint64 read(char *target, qint64 wanted)
    {
        qint64 done = 0;
        while (done < wanted && position < size) {
            if (position < bufferStart || position >= bufferStart + bufferLength) {
                const ssize_t got = ::pread(descriptor, buffer.data(), buffer.size(), position);
                if (got <= 0) {
                    failed = true;
                    break;
                }
                bufferStart = position;
                bufferLength = got;
            }
            const qint64 piece = qMin(wanted - done, bufferStart + bufferLength - position);
            std::memcpy(target + done, buffer.data() + (position - bufferStart),
                        static_cast<size_t>(piece));
            done += piece;
            position += piece;
        }
        return done;
    }

    static voidpf open(voidpf opaque, const void *, int) { return opaque; }
    static uLong read(voidpf, voidpf stream, void *target, uLong wanted)
    {
        return static_cast<uLong>(static_cast<Reader *>(stream)->read(static_cast<char *>(target),
                                                                      static_cast<qint64>(wanted)));
    }
    static uLong write(voidpf, voidpf, const void *, uLong) { return 0; }
    static ZPOS64_T tell(voidpf, voidpf stream)
    {
        return static_cast<ZPOS64_T>(static_cast<Reader *>(stream)->position);
    }
    static long seek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
    {
        auto *reader = static_cast<Reader *>(stream);
        const qint64 base = origin == ZLIB_FILEFUNC_SEEK_CUR   ? reader->position
                            : origin == ZLIB_FILEFUNC_SEEK_END ? reader->size
                                                               : 0;
        // minizip passes a step back as an unsigned offset that wraps, as fseeko would take it.
        const qint64 target = base + static_cast<qint64>(offset);
        if (target < 0)
            return -1;
        reader->position = target;
        return 0;
    }
    static int close(voidpf, voidpf) { return 0; }
    static int error(voidpf, voidpf stream) { return static_cast<Reader *>(stream)->failed; }
};

PackageArchive::PackageArchive(const QString &path) : reader(std::make_unique<Reader>())
{
    reader->descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    reader->ownsDescriptor = true;
    open();
}

PackageArchive::PackageArchive(int descriptor) : reader(std::make_unique<Reader>())
{
    reader->descriptor = descriptor;
    open();
}

void PackageArchive::open()
{
    struct stat status
    {
    };
    if (reader->descriptor >= 0 && ::fstat(reader->descriptor, &status) == 0 &&
        S_ISREG(status.st_mode)) {
        reader->size = status.st_size;
        zlib_filefunc64_def functions{};
        functions.zopen64_file = &Reader::open;
        functions.zread_file = &Reader::read;
        functions.zwrite_file = &Reader::write;
        functions.ztell64_file = &Reader::tell;
        functions.zseek64_file = &Reader::seek;
        functions.zclose_file = &Reader::close;
        functions.zerror_file = &Reader::error;
        functions.opaque = reader.get();
        archive = unzOpen2_64("", &functions);
    }
    hasCurrentEntry = archive && unzGoToFirstFile(archive) == UNZ_OK;
    isEmptyArchive = !archive && holdsEmptyArchive();
    if (!isOpen())
        error = translated("translation", "Unable to open update archive");
}

bool PackageArchive::holdsEmptyArchive() const
{
    // minizip cannot open an archive whose end record is all there is: it looks for that
    // record at a position above zero. Such an archive holds no entries.
    constexpr qint64 endRecordSize = 22;
    if (reader->descriptor < 0 || reader->size < endRecordSize)
        return false;
    QByteArray record(endRecordSize, '\0');
    if (::pread(reader->descriptor, record.data(), endRecordSize, 0) != endRecordSize)
        return false;
    const auto commentLength = qFromLittleEndian<quint16>(record.constData() + 20);
    return record.startsWith(QByteArrayLiteral("PK\x05\x06")) &&
           record.mid(4, 16) == QByteArray(16, '\0') &&
           reader->size == endRecordSize + commentLength;
}

PackageArchive::~PackageArchive()
{
    if (archive)
        unzClose(archive);
}

bool PackageArchive::fail(const QString &message)
{
    error = message;
    return false;
}

bool PackageArchive::currentName(QByteArray &name)
{
    unz_file_info64 info{};
    char buffer[nameBufferSize];
    entryName.clear();
    if (unzGetCurrentFileInfo64(archive, &info, buffer, sizeof buffer, nullptr, 0, nullptr, 0) !=
        UNZ_OK)
        return fail(translated("translation", "Cannot read file from archive!"));
    if (info.size_filename < sizeof buffer) {
        name = entryName = QByteArray(buffer, static_cast<qsizetype>(info.size_filename));
        return true;
    }
    name.resize(static_cast<qsizetype>(info.size_filename));
    unzGetCurrentFileInfo64(archive, &info, name.data(), static_cast<uLong>(name.size()), nullptr,
                            0, nullptr, 0);
    return fail(translated("translation", "File name too long in update archive: %1")
                    .arg(QString::fromLatin1(name)));
}

bool PackageArchive::currentFigures(EntryFigures &figures)
{
    unz_file_info64 info{};
    extraField.resize(0xffff);
    if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, extraField.data(),
                                static_cast<uLong>(extraField.size()), nullptr, 0) != UNZ_OK)
        return false;
    figures.method = static_cast<int>(info.compression_method);
    figures.crc = info.crc;
    figures.compressedSize = info.compressed_size;
    figures.uncompressedSize = info.uncompressed_size;
    const auto extra = QByteArray::fromRawData(
        extraField.data(), static_cast<qsizetype>(qMin<uLong>(info.size_file_extra, 0xffff)));

    // A 32-bit field holding 0xFFFFFFFF stands for a 64-bit value in the zip64 extra field
    // (header 0x0001), given in this order for each such field. minizip 1.1 does not read it
    // on 64-bit systems.
    constexpr std::uint64_t inZip64Field = 0xffffffffU;
    for (qsizetype at = 0; at + 4 <= extra.size();) {
        const auto id = qFromLittleEndian<quint16>(extra.constData() + at);
        const auto length = qFromLittleEndian<quint16>(extra.constData() + at + 2);
        const qsizetype end = at + 4 + length;
        if (end > extra.size())
            return false;
        if (id == 0x0001) {
            qsizetype value = at + 4;
            for (std::uint64_t *field : {&figures.uncompressedSize, &figures.compressedSize}) {
                if (*field != inZip64Field)
                    continue;
                if (value + 8 > end)
                    return false;
                *field = qFromLittleEndian<quint64>(extra.constData() + value);
                value += 8;
            }
            break;
        }
        at = end;
    }
    return true;
}

bool PackageArchive::currentEntry(Entry &entry)
{
    if (!currentName(entry.name))
        return false;
    int method = 0;
    // The entry is read raw and inflated here: minizip 1.1 would stop an entry at its 32-bit
    // size field, and it checks nothing for zip64 entries. minizip reads the local header;
    // the compressed data is read past it, straight from the archive.
    entry.located = currentFigures(entry.figures) &&
                    (entry.figures.method == 0 || entry.figures.method == Z_DEFLATED) &&
                    unzOpenCurrentFile2(archive, &method, nullptr, 1) == UNZ_OK;
    if (entry.located) {
        entry.dataStart = unzGetCurrentFileZStreamPos64(archive);
        entry.located = unzCloseCurrentFile(archive) == UNZ_OK;
    }
    if (!entry.located)
        entry.problem = translated("translation", "Cannot extract update file (%1)!")
                            .arg(QString::fromLatin1(entry.name));
    return true;
}

bool PackageArchive::extractCurrent(const Sink &target)
{
    Entry entry;
    if (!currentEntry(entry))
        return false;
    QString problem;
    return extract(entry, target, buffers, problem) || fail(problem);
}

bool PackageArchive::entries(QList<Entry> &listed)
{
    for (bool more = hasCurrentEntry; more; more = next()) {
        Entry entry;
        if (!currentEntry(entry))
            return false;
        listed.append(std::move(entry));
    }
    return true;
}

bool PackageArchive::extract(const Entry &entry, const Sink &target, Buffers &pieces,
                             QString &problem) const
{
    if (!entry.located) {
        problem = entry.problem;
        return false;
    }
    const EntryFigures &figures = entry.figures;
    EntryWriter writer{target, figures.uncompressedSize};
    const auto size = static_cast<std::uint64_t>(reader->size);
    const bool inArchive =
        entry.dataStart <= size && figures.compressedSize <= size - entry.dataStart;
    const bool intact =
        inArchive && (figures.method == Z_DEFLATED ? inflateEntry(entry, writer, pieces)
                                                   : copyEntry(entry, writer, pieces));
    if (!intact || writer.size != figures.uncompressedSize || writer.checksum != figures.crc) {
        problem = translated("translation", "Cannot read file from archive!");
        return false;
    }
    return true;
}

bool PackageArchive::EntryWriter::write(const char *data, qsizetype length)
{
    size += static_cast<std::uint64_t>(length);
    // More than the recorded size is never written: the entry is damaged or lies.
    if (size > expectedSize || !target(data, length))
        return false;
    checksum = crc32(checksum, reinterpret_cast<const Bytef *>(data), static_cast<uInt>(length));
    return true;
}

qint64 PackageArchive::readRaw(std::uint64_t &position, std::uint64_t &remaining,
                               Buffers &pieces) const
{
    pieces.input.resize(static_cast<size_t>(pieceSize));
    const auto wanted = static_cast<size_t>(qMin<std::uint64_t>(remaining, pieces.input.size()));
    ssize_t read = 0;
    do
        read =
            ::pread(reader->descriptor, pieces.input.data(), wanted, static_cast<off_t>(position));
    while (read < 0 && errno == EINTR);
    if (read > 0) {
        remaining -= static_cast<std::uint64_t>(read);
        position += static_cast<std::uint64_t>(read);
    }
    return read;
}

bool PackageArchive::copyEntry(const Entry &entry, EntryWriter &writer, Buffers &pieces) const
{
    std::uint64_t position = entry.dataStart;
    for (std::uint64_t remaining = entry.figures.compressedSize; remaining > 0;) {
        const qint64 read = readRaw(position, remaining, pieces);
        if (read <= 0 || !writer.write(pieces.input.data(), read))
            return false;
    }
    return true;
}

bool PackageArchive::inflateEntry(const Entry &entry, EntryWriter &writer, Buffers &pieces) const
{
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return false;
    pieces.output.resize(static_cast<size_t>(qBound<std::uint64_t>(
        1, entry.figures.uncompressedSize, static_cast<std::uint64_t>(pieceSize))));
    std::uint64_t position = entry.dataStart;
    std::uint64_t remaining = entry.figures.compressedSize;
    bool ended = false;
    for (bool intact = true; intact && !ended;) {
        if (stream.avail_in == 0) {
            // Compressed data used up before the end of the deflate stream: truncated.
            const qint64 read = remaining > 0 ? readRaw(position, remaining, pieces) : 0;
            if (read <= 0)
                break;
            stream.next_in = reinterpret_cast<Bytef *>(pieces.input.data());
            stream.avail_in = static_cast<uInt>(read);
        }
        stream.next_out = reinterpret_cast<Bytef *>(pieces.output.data());
        stream.avail_out = static_cast<uInt>(pieces.output.size());
        const int result = inflate(&stream, Z_NO_FLUSH);
        const auto produced = static_cast<qsizetype>(pieces.output.size() - stream.avail_out);
        // With input at hand and room for output, no progress means damaged data.
        intact = (result == Z_OK || result == Z_STREAM_END ||
                  (result == Z_BUF_ERROR && stream.avail_in == 0)) &&
                 writer.write(pieces.output.data(), produced);
        ended = intact && result == Z_STREAM_END;
    }
    inflateEnd(&stream);
    return ended;
}

bool PackageArchive::next()
{
    hasCurrentEntry = unzGoToNextFile(archive) == UNZ_OK;
    return hasCurrentEntry;
}
