// The package archive reader on arbitrary bytes: open, walk every name, extract every entry.
// Nothing may crash, hang, leak or read out of bounds.
#include "package/PackageArchive.h"

#include <QDir>
#include <QFile>
#include <QIODevice>

#include <cstdint>
#include <cstdlib>

#include <unistd.h>

namespace {

// Counts what is written and keeps nothing, so that no entry is ever held in memory.
class DiscardingDevice : public QIODevice
{
public:
    DiscardingDevice() { open(QIODevice::WriteOnly); }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64 length) override { return length; }
};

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
        DiscardingDevice target;
        archive.extractCurrent(target);
    }
    return 0;
}
