/*
 * Builds ZIP archives through minizip. The constructor opens the file, add writes each entry in
 * pieces, and close finishes the archive. ok accumulates failure, so one failed step makes close
 * return false. The static helpers read a finished archive whole, find an entry's headers by
 * scanning for header signatures and comparing names, then read or overwrite fields at fixed
 * offsets of the 30-byte local and 46-byte central header.
 */
#include "TestArchive.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtEndian>

#include <zip.h>
#include <zlib.h>

namespace {

constexpr quint32 localHeaderSignature = 0x04034b50;
constexpr quint32 centralHeaderSignature = 0x02014b50;
// Sizes of the fixed parts that precede the file name in each header.
constexpr int localHeaderSize = 30;
constexpr int centralHeaderSize = 46;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

quint16 read16(const QByteArray &data, qint64 at)
{
    return qFromLittleEndian<quint16>(data.constData() + at);
}

quint32 read32(const QByteArray &data, qint64 at)
{
    return qFromLittleEndian<quint32>(data.constData() + at);
}

// Offsets of the headers that name the entry: its local header, then its central header.
QList<qint64> headersOf(const QByteArray &data, const QByteArray &entry)
{
    QList<qint64> found;
    // Every byte offset is tried. The bound keeps a whole central header's fixed part readable at
    // any offset tried.
    for (qint64 at = 0; at + centralHeaderSize <= data.size(); ++at) {
        const quint32 signature = read32(data, at);
        int nameAt = 0;
        if (signature == localHeaderSignature)
            nameAt = localHeaderSize;
        else if (signature == centralHeaderSignature)
            nameAt = centralHeaderSize;
        else
            continue;
        // The name length sits at byte 26 of a local header and at byte 28 of a central one.
        const quint16 nameLength = read16(data, at + (nameAt == localHeaderSize ? 26 : 28));
        // Names are compared byte for byte, so "a/" and "a" are different entries.
        if (data.mid(at + nameAt, nameLength) == entry)
            found << at;
    }
    return found;
}

} // namespace

TestArchive::TestArchive(const QString &path)
    : zip(zipOpen64(QFile::encodeName(path).constData(), 0))
{
    // When zipOpen64 fails, zip stays null and every later add returns false.
    ok = zip != nullptr;
}

TestArchive::~TestArchive()
{
    close();
}

TestArchive &TestArchive::addFile(const QByteArray &name, const QByteArray &content, Method method)
{
    // add runs before ok is tested, so entries are still attempted after a failure, and one
    // failure keeps ok false.
    ok = add(name, content, method == Method::Stored ? 0 : Z_DEFLATED) && ok;
    return *this;
}

TestArchive &TestArchive::addDirectory(const QByteArray &name)
{
    ok = add(name, QByteArray(), 0) && ok;
    return *this;
}

bool TestArchive::add(const QByteArray &name, const QByteArray &content, int method)
{
    if (!zip)
        return false;
    zip_fileinfo info{};
    // The zip64 flag is set only for content larger than 0xffffffff bytes, so smaller entries get
    // plain 32-bit size fields.
    if (zipOpenNewFileInZip64(zip, name.constData(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                              Z_DEFAULT_COMPRESSION, content.size() > 0xffffffffLL) != ZIP_OK)
        return false;
    // Written in pieces of 1 MiB because the write takes an unsigned length. A 2.5 MiB entry goes
    // in as 1, 1 and 0.5 MiB, and empty content writes nothing.
    for (qsizetype at = 0; at < content.size(); at += 1 << 20) {
        const qsizetype length = qMin<qsizetype>(1 << 20, content.size() - at);
        if (zipWriteInFileInZip(zip, content.constData() + at, static_cast<unsigned>(length)) !=
            ZIP_OK)
            return false;
    }
    return zipCloseFileInZip(zip) == ZIP_OK;
}

bool TestArchive::close()
{
    if (zip) {
        ok = zipClose(zip, nullptr) == ZIP_OK && ok;
        // Nulled so that the destructor's call after an explicit close does not close again; it
        // just returns ok.
        zip = nullptr;
    }
    return ok;
}

bool TestArchive::writeWithInfoZip(const QString &archive, const QString &sourceDir,
                                   const QStringList &options)
{
    // Runs in sourceDir and archives "."; the archive path is made absolute because the working
    // directory changes. -q is quiet, -r recurses, -X leaves out extra file attributes.
    QProcess zip;
    zip.setWorkingDirectory(sourceDir);
    zip.start(QStringLiteral("zip"),
              QStringList{QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("-X")}
                  << options << QFileInfo(archive).absoluteFilePath() << QStringLiteral("."));
    // False also when zip does not finish within 60 seconds or could not be started.
    return zip.waitForFinished(60000) && zip.exitStatus() == QProcess::NormalExit &&
           zip.exitCode() == 0;
}

bool TestArchive::hasZip64Sizes(const QString &archive, const QByteArray &entry)
{
    const QByteArray data = readAll(archive);
    const QList<qint64> headers = headersOf(data, entry);
    // Needs exactly the local and the central header. The central header's uncompressed size at
    // offset 24 reads 0xffffffff when the real size is kept in the zip64 extra field.
    return headers.size() == 2 && read32(data, headers.at(1) + 24) == 0xffffffffU;
}

qint64 TestArchive::dataOffset(const QString &archive, const QByteArray &entry)
{
    const QByteArray data = readAll(archive);
    const QList<qint64> headers = headersOf(data, entry);
    // Headers come back in file order, so the first is expected to be the local header.
    if (headers.isEmpty() || read32(data, headers.first()) != localHeaderSignature)
        return -1;
    const qint64 local = headers.first();
    // Data follows the 30-byte fixed part, the name (length at 26) and the extra field (length at
    // 28). For example, a header at 0 with an 8-byte name and no extra field gives 38.
    return local + localHeaderSize + read16(data, local + 26) + read16(data, local + 28);
}

qint64 TestArchive::centralHeaderOffset(const QString &archive, const QByteArray &entry)
{
    const QByteArray data = readAll(archive);
    for (const qint64 header : headersOf(data, entry)) {
        if (read32(data, header) == centralHeaderSignature)
            return header;
    }
    return -1;
}

bool TestArchive::overwrite(const QString &archive, qint64 offset, const QByteArray &bytes)
{
    QFile file(archive);
    // The offset is tested first, so the -1 that the finders return writes nothing.
    return offset >= 0 && file.open(QIODevice::ReadWrite) && file.seek(offset) &&
           file.write(bytes) == bytes.size();
}

bool TestArchive::setMethod(const QString &archive, const QByteArray &entry, quint16 method)
{
    const QList<qint64> headers = headersOf(readAll(archive), entry);
    if (headers.size() != 2)
        return false;
    QByteArray field(2, Qt::Uninitialized);
    qToLittleEndian(method, field.data());
    // The method field is at offset 8 of the local header and offset 10 of the central header.
    return overwrite(archive, headers.at(0) + 8, field) &&
           overwrite(archive, headers.at(1) + 10, field);
}
