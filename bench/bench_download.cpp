// Downloads one 512 MiB package from a loopback HTTP server through the engine and times it
// beside "curl -o" of the same file from the same server, with the engine's peak memory.
#include "engine/WiroUpdaterEngine.h"
#include "tests/support/OfferedUpdates.h"
#include "tests/support/ProcessMemory.h"
#include "tests/support/TestHttpServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

namespace {

// 512 × 1024 × 1024 = 536,870,912 bytes, exactly 512 blocks of 1 MiB.
constexpr qint64 packageSize = 512LL * 1024 * 1024;
constexpr int rounds = 5;

bool writePackage(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    // Each byte is i × 131 mod 251, a pattern that repeats every 251 bytes.
    for (qsizetype i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 131 % 251);
    // packageSize is a multiple of the block size, so exactly 512 whole blocks are written.
    for (qint64 written = 0; written < packageSize; written += block.size()) {
        if (file.write(block) != block.size())
            return false;
    }
    return true;
}

// Returns the elapsed milliseconds, or -1 when no engine is made; *ok becomes true only when the
// downloaded package has the full size.
qint64 timeEngine(OfferedUpdates &offered, const QByteArray &request, bool *ok)
{
    std::unique_ptr<WiroUpdaterEngine> engine = offered.engine(request);
    if (!engine)
        return -1;
    QEventLoop loop;
    QObject::connect(engine.get(), &WiroUpdaterEngine::downloadFinished, &loop, [&] {
        struct stat status
        {
        };
        *ok = ::fstat(engine->downloadedPackage(0), &status) == 0 && status.st_size == packageSize;
        loop.quit();
    });
    // An error ends the loop with *ok left false, and the time is still returned.
    QObject::connect(engine.get(), &WiroUpdaterEngine::error, &loop, [&](const QString &text) {
        std::fprintf(stderr, "engine: %s\n", qPrintable(text));
        loop.quit();
    });
    QElapsedTimer timer;
    timer.start();
    engine->beginDownload();
    loop.exec();
    return timer.elapsed();
}

qint64 timeCurl(const QString &url, const QString &target, bool *ok)
{
    QElapsedTimer timer;
    timer.start();
    const int status = QProcess::execute(
        QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-o"), target, url});
    const qint64 elapsed = timer.elapsed();
    *ok = status == 0 && QFileInfo(target).size() == packageSize;
    return elapsed;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    TestEnvironment environment;

    const QString source = environment.path(QStringLiteral("source.bin"));
    if (!writePackage(source)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(source));
        return 1;
    }
    TestHttpServer &http = environment.http();
    TestHttpServer::Resource resource;
    resource.bodyFile = source;
    http.setResource("/big.zip", resource);
    OfferedUpdates offered(environment);
    const QByteArray request = OfferedUpdates::request("big", "http://127.0.0.1/big.zip");
    const QString url = QStringLiteral("http://127.0.0.1:%1/big.zip").arg(http.port());

    QList<qint64> engineTimes, curlTimes;
    qint64 enginePeakKiB = 0;
    bool allOk = true;
    for (int round = 0; round < rounds; ++round) {
        bool ok = false;
        // In each round curl runs first and then the engine, against the same server and file.
        curlTimes << timeCurl(url, environment.path(QStringLiteral("curl.bin")), &ok);
        allOk = allOk && ok;

        ok = false;
        // The peak is measured as the rise over the resident size just before the download; the
        // largest rise over all rounds is kept.
        const qint64 before = ProcessMemory::residentKiB();
        ProcessMemory::resetPeak();
        engineTimes << timeEngine(offered, request, &ok);
        enginePeakKiB = std::max(enginePeakKiB, ProcessMemory::peakResidentKiB() - before);
        allOk = allOk && ok;
    }
    std::sort(engineTimes.begin(), engineTimes.end());
    std::sort(curlTimes.begin(), curlTimes.end());
    // With five rounds, index 2 is the middle one.
    const qint64 engineMedian = engineTimes.at(rounds / 2), curlMedian = curlTimes.at(rounds / 2);
    std::printf("512 MiB package, median of %d rounds\n", rounds);
    std::printf("  engine:  %lld ms (%.0f MiB/s)\n", static_cast<long long>(engineMedian),
                512 * 1000.0 / engineMedian);
    std::printf("  curl -o: %lld ms (%.0f MiB/s)\n", static_cast<long long>(curlMedian),
                512 * 1000.0 / curlMedian);
    std::printf("  engine / curl: %.2f\n", double(engineMedian) / curlMedian);
    std::printf("  engine's peak resident memory during the download: +%.1f MiB (process %.1f "
                "MiB)\n",
                enginePeakKiB / 1024.0, ProcessMemory::peakResidentKiB() / 1024.0);
    if (!allOk)
        std::printf("  SOME DOWNLOADS FAILED\n");
    return allOk ? 0 : 1;
}
