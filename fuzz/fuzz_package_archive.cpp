// The package archive reader on arbitrary bytes: open, list every entry, extract each one.
// Nothing may crash, hang, leak or read out of bounds.
#include "package/PackageArchive.h"

#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdlib>

#include <unistd.h>

namespace {

QString archivePath()
{
    static const QString path =
        QDir::tempPath() + QStringLiteral("/wiro-fuzz-archive-%1.zip").arg(::getpid());
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    {
        QFile file(archivePath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size)) !=
                static_cast<qint64>(size))
            std::abort();
    }
    PackageArchive archive(archivePath());
    if (!archive.isOpen())
        return 0;
    QList<PackageArchive::Entry> entries;
    archive.entries(entries);
    PackageArchive::Buffers buffers;
    for (const PackageArchive::Entry &entry : std::as_const(entries)) {
        // Nothing is kept, so that no entry is ever held in memory.
        archive.extract(
            entry, [](const char *, qsizetype) { return true; }, buffers);
    }
    return 0;
}
