// The package archive reader on arbitrary bytes: open, walk every name, extract every entry.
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
    int entries = 0;
    for (bool more = archive.atEntry(); more && entries < 10000; more = archive.next(), ++entries) {
        QByteArray name;
        if (!archive.currentName(name))
            continue;
        // Nothing is kept, so that no entry is ever held in memory.
        archive.extractCurrent([](const char *, qsizetype) { return true; });
    }
    return 0;
}
