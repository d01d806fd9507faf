#include "PackageArchive.h"

#include <QFile>
#include <QIODevice>
#include <QString>
#include <QtEndian>

#include <unzip.h>
#include <zlib.h>

namespace {

constexpr unsigned readPieceSize = 4096;

} // namespace

PackageArchive::PackageArchive(const QString &path)
    : archive(unzOpen64(QFile::encodeName(path).constData()))
{
    hasCurrentEntry = archive && unzGoToFirstFile(archive) == UNZ_OK;
    isEmptyArchive = !archive && holdsEmptyArchive(path);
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

PackageArchive::Name PackageArchive::currentName(QByteArray &name) const
{
    unz_file_info64 info{};
    char buffer[nameBufferSize];
    if (unzGetCurrentFileInfo64(archive, &info, buffer, sizeof buffer, nullptr, 0, nullptr, 0) !=
        UNZ_OK)
        return Name::Unreadable;
    if (info.size_filename < sizeof buffer) {
        name = QByteArray(buffer, static_cast<qsizetype>(info.size_filename));
        return Name::Read;
    }
    name.resize(static_cast<qsizetype>(info.size_filename));
    unzGetCurrentFileInfo64(archive, &info, name.data(), static_cast<uLong>(name.size()), nullptr,
                            0, nullptr, 0);
    return Name::TooLong;
}

PackageArchive::Extraction PackageArchive::extractCurrent(QIODevice &target) const
{
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
        unzOpenCurrentFile(archive) != UNZ_OK)
        return Extraction::CannotOpen;

    char piece[readPieceSize];
    uLong checksum = crc32(0, nullptr, 0);
    ZPOS64_T size = 0;
    bool intact = true;
    for (;;) {
        const int read = unzReadCurrentFile(archive, piece, readPieceSize);
        if (read == 0)
            break;
        size += read > 0 ? static_cast<ZPOS64_T>(read) : 0;
        // More than the recorded size is never written: the entry is damaged or lies.
        if (read < 0 || size > info.uncompressed_size || target.write(piece, read) != read) {
            intact = false;
            break;
        }
        checksum = crc32(checksum, reinterpret_cast<const Bytef *>(piece), static_cast<uInt>(read));
    }
    // minizip checks the checksum on closing only for some archives, and only after a full
    // read; the entry's own figures are checked here for all of them.
    const bool closedCleanly = unzCloseCurrentFile(archive) == UNZ_OK;
    if (!intact || !closedCleanly || size != info.uncompressed_size || checksum != info.crc)
        return Extraction::Failed;
    return Extraction::Complete;
}

bool PackageArchive::next()
{
    hasCurrentEntry = unzGoToNextFile(archive) == UNZ_OK;
    return hasCurrentEntry;
}
