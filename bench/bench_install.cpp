// Unpacks and installs a package of 256 MiB in 2,048 files through WiroUpdatePackage::install,
// and times it beside "unzip -o" of the same archive followed by "cp -r" of its files; counts
// the bytes the installation writes to disk (from /proc/self/io) per byte of payload.
#include "package/WiroUpdatePackage.h"
#include "package/removeDir.h"
#include "tests/support/PackageSandbox.h"
#include "tests/support/TestArchive.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int fileCount = 2048;
// 2048 files of 128 KiB make 256 MiB of payload.
constexpr qsizetype fileSize = 128 * 1024;
constexpr int rounds = 3;

// Text-like content that compresses about as well as program files do.
QByteArray content(QRandomGenerator &random)
{
    static const QList<QByteArray> words{"update",
                                         "wiro",
                                         "package",
                                         "\x7f"
                                         "ELF",
                                         "\0\0\0\0",
                                         "libQt6Core",
                                         "manifest",
                                         "\xff\xfe",
                                         "install"};
    QByteArray bytes;
    bytes.reserve(fileSize + 16);
    // Each step appends one of the fixed words and one random byte until the size is reached; the
    // truncation then cuts the result to exactly fileSize.
    while (bytes.size() < fileSize) {
        bytes += words.at(random.bounded(words.size()));
        bytes += char(random.bounded(256));
    }
    bytes.truncate(fileSize);
    return bytes;
}

bool run(const QString &program, const QStringList &arguments)
{
    return QProcess::execute(program, arguments) == 0;
}

// Reads this process's write_bytes counter; -1 when the file cannot be opened or has no such line.
qint64 bytesWritten()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("write_bytes:"))
            return line.mid(12).trimmed().toLongLong();
    }
    return -1;
}

// There is no check for an empty list. The upper middle is taken, so with three rounds index 1.
qint64 median(QList<qint64> times)
{
    std::sort(times.begin(), times.end());
    return times.at(times.size() / 2);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    PackageSandbox sandbox;
    const auto update = PackageSandbox::update("bench");
    const QString archive = sandbox.archivePath(*update);

    // A fixed seed gives the same archive content in every run.
    QRandomGenerator random(256);
    QByteArray elements;
    {
        TestArchive writer(archive);
        for (int i = 0; i < fileCount; ++i) {
            // i % 32 spreads the files over 32 directories of 64 files each; file 37 goes to dir5.
            const QByteArray directory = "dir" + QByteArray::number(i % 32);
            const QByteArray name = "file" + QByteArray::number(i) + ".so";
            writer.addFile(directory + '/' + name, content(random));
            elements += PackageSandbox::fileElement(directory, name, "add");
        }
        // The manifest is added last and lists an "add" element for every file.
        writer.addFile("bench.xml", PackageSandbox::manifest(*update, elements));
        if (!writer.close()) {
            std::fprintf(stderr, "cannot write the archive\n");
            return 1;
        }
    }

    QList<qint64> installTimes, toolTimes, installWrites;
    const QString extracted = sandbox.path(QStringLiteral("unzipped"));
    const QString copied = sandbox.path(QStringLiteral("copied"));
    for (int round = 0; round < rounds; ++round) {
        // Half of the files stand already, so that every second one is backed up first.
        QDir(sandbox.installDir()).removeRecursively();
        // The even indices get a small "former" file, so 1024 of the 2048 files already stand.
        for (int i = 0; i < fileCount; i += 2)
            PackageSandbox::writeFile(
                sandbox.installed(QStringLiteral("dir%1/file%2.so").arg(i % 32).arg(i)), "former");
        PackageSandbox::writeFile(sandbox.installed(QStringLiteral("wiro")), "");
        // The component's download directory from the previous round is removed.
        QDir(sandbox.downloadDir() + QStringLiteral("bench")).removeRecursively();
        ::sync();
        // The sync before this reading flushes pending writes, so the difference taken after the
        // second sync covers mostly this installation's writes.
        const qint64 writtenBefore = bytesWritten();
        QElapsedTimer timer;
        timer.start();
        {
            // The package lives in its own scope, so it is destroyed before the second sync; the
            // time is taken before that destruction.
            WiroUpdatePackage package(update.get(), sandbox.arguments(), sandbox.homeDir());
            QStringList fileList;
            if (!package.install(sandbox.downloadDir(), fileList)) {
                std::fprintf(stderr, "install failed: %s\n", qPrintable(package.errorString()));
                return 1;
            }
            installTimes << timer.elapsed();
        }
        ::sync();
        installWrites << bytesWritten() - writtenBefore;

        // Both tool trees are cleared in each round, so unzip and cp always write into empty
        // directories.
        QDir(extracted).removeRecursively();
        QDir(copied).removeRecursively();
        QDir().mkpath(copied);
        timer.start();
        if (!run(QStringLiteral("unzip"), {QStringLiteral("-o"), QStringLiteral("-q"), archive,
                                           QStringLiteral("-d"), extracted}) ||
            !run(QStringLiteral("cp"),
                 {QStringLiteral("-r"), extracted + QStringLiteral("/."), copied})) {
            std::fprintf(stderr, "unzip or cp failed\n");
            return 1;
        }
        toolTimes << timer.elapsed();
    }

    const qint64 installMedian = median(installTimes), toolMedian = median(toolTimes);
    std::printf("package of %d files, %.0f MiB, median of %d rounds\n", fileCount,
                fileCount * double(fileSize) / (1 << 20), rounds);
    std::printf("  install:         %lld ms\n", static_cast<long long>(installMedian));
    std::printf("  unzip -o + cp -r: %lld ms\n", static_cast<long long>(toolMedian));
    std::printf("  install / tools: %.2f\n", double(installMedian) / toolMedian);
    std::printf("  bytes written by the installation per payload byte: %.2f\n",
                double(median(installWrites)) / (fileCount * double(fileSize)));
    return 0;
}
