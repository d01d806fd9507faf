#include "PackageArchive.h"

#include "catalogue/translated.h"

#include <QFile>
#include <QString>
#include <QtEndian>

#include <unzip.h>
#include <zlib.h>

#include <vector>

PackageArchive::PackageArchive(const QString &path)
    : archive(unzOpen64(QFile::encodeName(path).constData()))
{
    hasCurrentEntry = archive && unzGoToFirstFile(archive) == UNZ_OK;
    isEmptyArchive = !archive && holdsEmptyArchive(path);
    if (!isOpen())
        error = translated("translation", "Unable to open update archive");
}

bool PackageArchive::holdsEmptyArchive(const QString &path)
{
    // minizip cannot open an archive whose end record is all there is: it looks for that
    // record at a position above zero. Such an archive holds no entries.
    constexpr qint64 endRecordSize = 22;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < endRecordSize)
        return false;
    const QByteArray record = file.read(endRecordSize);
    const auto commentLength = qFromLittleEndian<quint16>(record.constData() + 20);
    return record.startsWith(QByteArrayLiteral("PK\x05\x06")) &&
           record.mid(4, 16) == QByteArray(16, '\0') &&
           file.size() == endRecordSize + commentLength;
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

bool PackageArchive::currentFigures(EntryFigures &figures) const
{
    unz_file_info64 info{};
    QByteArray extra(0xffff, '\0');
    if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, extra.data(),
                                static_cast<uLong>(extra.size()), nullptr, 0) != UNZ_OK)
        return false;
    figures.method = static_cast<int>(info.compression_method);
    figures.crc = info.crc;
    figures.compressedSize = info.compressed_size;
    figures.uncompressedSize = info.uncompressed_size;
    extra.truncate(static_cast<qsizetype>(qMin<uLong>(info.size_file_extra, 0xffff)));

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

bool PackageArchive::extractCurrent(const Sink &target)
{
    EntryFigures figures;
    int method = 0;
    // The entry is read raw and inflated here: minizip 1.1 would stop an entry at its 32-bit
    // size field, and it checks nothing for zip64 entries.
    if (!currentFigures(figures) || (figures.method != 0 && figures.method != Z_DEFLATED) ||
        unzOpenCurrentFile2(archive, &method, nullptr, 1) != UNZ_OK)
        return fail(translated("translation", "Cannot extract update file (%1)!")
                        .arg(QString::fromLatin1(entryName)));

    EntryWriter writer{target, figures.uncompressedSize};
    const bool intact = figures.method == Z_DEFLATED ? inflateCurrent(figures, writer)
                                                     : copyCurrent(figures, writer);
    const bool closedCleanly = unzCloseCurrentFile(archive) == UNZ_OK;
    if (!intact || !closedCleanly || writer.size != figures.uncompressedSize ||
        writer.checksum != figures.crc)
        return fail(translated("translation", "Cannot read file from archive!"));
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

int PackageArchive::readRaw(char *buffer, std::uint64_t &remaining) const
{
    const auto wanted = static_cast<unsigned>(qMin<std::uint64_t>(remaining, pieceSize));
    const int read = unzReadCurrentFile(archive, buffer, wanted);
    if (read > 0)
        remaining -= static_cast<std::uint64_t>(read);
    return read;
}

bool PackageArchive::copyCurrent(const EntryFigures &figures, EntryWriter &writer) const
{
    std::vector<char> piece(pieceSize);
    for (std::uint64_t remaining = figures.compressedSize; remaining > 0;) {
        const int read = readRaw(piece.data(), remaining);
        if (read <= 0 || !writer.write(piece.data(), read))
            return false;
    }
    return true;
}

bool PackageArchive::inflateCurrent(const EntryFigures &figures, EntryWriter &writer) const
{
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return false;
    std::vector<char> input(pieceSize);
    std::vector<char> output(pieceSize);
    std::uint64_t remaining = figures.compressedSize;
    bool ended = false;
    for (bool intact = true; intact && !ended;) {
        if (stream.avail_in == 0) {
            // Compressed data used up before the end of the deflate stream: truncated.
            const int read = remaining > 0 ? readRaw(input.data(), remaining) : 0;
            if (read <= 0)
                break;
            stream.next_in = reinterpret_cast<Bytef *>(input.data());
            stream.avail_in = static_cast<uInt>(read);
        }
        stream.next_out = reinterpret_cast<Bytef *>(output.data());
        stream.avail_out = static_cast<uInt>(output.size());
        const int result = inflate(&stream, Z_NO_FLUSH);
        const auto produced = static_cast<qsizetype>(output.size() - stream.avail_out);
        // With input at hand and room for output, no progress means damaged data.
        intact = (result == Z_OK || result == Z_STREAM_END ||
                  (result == Z_BUF_ERROR && stream.avail_in == 0)) &&
                 writer.write(output.data(), produced);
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
