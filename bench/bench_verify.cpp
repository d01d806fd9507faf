// Downloads and installs one package of 256 MiB in 2,048 files through the engine, from a
// loopback HTTP server, with and without the verification of the publisher's signature, in
// alternating rounds, and prints both times side by side.
#include "engine/WiroUpdaterEngine.h"
#include "publisher/PackageSigner.h"
#include "tests/support/OfferedUpdates.h"
#include "tests/support/PackageSandbox.h"
#include "tests/support/TestArchive.h"
#include "tests/support/TestHttpServer.h"

#include <QApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// 2,048 files of 128 KiB make the 256 MiB printed at the end.
constexpr int fileCount = 2048;
constexpr qsizetype fileSize = 128 * 1024;
constexpr int rounds = 5;

// Fills the buffer eight bytes at a time from the seeded generator. The mask leaves 16 possible
// values per byte. fileSize must be a multiple of 8.
QByteArray content(QRandomGenerator &random)
{
    QByteArray bytes(fileSize, Qt::Uninitialized);
    for (qsizetype i = 0; i < fileSize; i += 8) {
        const quint64 word = random.generate64() & 0x0f0f0f0f0f0f0f0fULL; // compresses somewhat
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

QString payloadPath(const QString &root, int i)
{
    // Spreads the files over 32 directories by index; file 33, for example, goes to
    // dir1/file33.so.
    return QStringLiteral("%1/payload/dir%2/file%3.so").arg(root).arg(i % 32).arg(i);
}

// Download and installation of the offered package; -1 when either failed.
qint64 timeRun(OfferedUpdates &offered, const QByteArray &request)
{
    const QString root = offered.installation().path();
    // Every run starts from the same state. The payload is removed and each even-indexed file,
    // 1,024 in all, is recreated with old content, so the package both replaces and adds files.
    QDir(root + QStringLiteral("/payload")).removeRecursively();
    for (int i = 0; i < fileCount; i += 2)
        PackageSandbox::writeFile(payloadPath(root, i), "former");

    // Builds a fresh engine per run for the given request. It returns -1 if none could be made.
    std::unique_ptr<WiroUpdaterEngine> engine = offered.engine(request);
    if (!engine)
        return -1;
    engine->setCommandLine({QStringLiteral("wiro-updater"), QStringLiteral("-root"), root});
    OfferedUpdates::RunTimes times;
    QString problem;
    if (!OfferedUpdates::downloadAndInstall(*engine, times, problem)) {
        std::fprintf(stderr, "engine: %s\n", qPrintable(problem));
        return -1;
    }
    return times.wholeMs;
}

// Takes the list by value and sorts the copy. With five rounds it returns index 2, the middle
// time.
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
    TestEnvironment environment;

    const auto update = PackageSandbox::update("big", "app", "http://127.0.0.1/big.zip");
    const QString archive = environment.path(QStringLiteral("big.zip"));
    // A fixed seed makes every run build the same archive.
    QRandomGenerator random(256);
    QByteArray elements;
    {
        TestArchive writer(archive);
        for (int i = 0; i < fileCount; ++i) {
            const QByteArray directory = "payload/dir" + QByteArray::number(i % 32);
            const QByteArray name = "file" + QByteArray::number(i) + ".so";
            writer.addFile(directory + '/' + name, content(random));
            elements += PackageSandbox::fileElement(directory, name, "add");
        }
        writer.addFile("big.xml", PackageSandbox::manifest(*update, elements));
        if (!writer.close())
            return 1;
    }
    PackageSigner signer;
    PackageSigner::Seal seal;
    // A Problem that tests true is an error.
    if (const Problem problem = PackageSigner::generateKeyPair(environment.path("keys"))) {
        std::fprintf(stderr, "%s\n", qPrintable(problem.description()));
        return 1;
    }
    if (!signer.loadSecretKey(environment.path(QStringLiteral("keys/update-key.secret"))) ||
        !signer.seal(archive, QStringLiteral("wiro"), QStringLiteral("big"), QStringLiteral("app"),
                     QStringLiteral("2"), 0, seal)) {
        std::fprintf(stderr, "%s\n", qPrintable(signer.errorString()));
        return 1;
    }

    TestHttpServer::Resource resource;
    resource.bodyFile = archive;
    environment.http().setResource("/big.zip", resource);
    OfferedUpdates offered(environment);
    const QByteArray plain = OfferedUpdates::request("big", "http://127.0.0.1/big.zip");
    QByteArray sealed = plain;
    // The verified request is the plain one with the seal's size, SHA-256 and signature inserted
    // before its closing tag.
    sealed.replace("</request>", "<size>" + QByteArray::number(seal.size) + "</size><sha256>" +
                                     seal.sha256 + "</sha256><signature>" + seal.signature +
                                     "</signature></request>");
    const QString keyFile = offered.installation().filePath(QStringLiteral("update-key.pub"));
    offered.installation().writeFile(QStringLiteral("fix.sh"), "");

    QList<qint64> plainTimes, verifiedTimes;
    // Rounds alternate, so drift in disk or cache state falls on both variants alike. The public
    // key is removed before each plain run and copied back before each sealed one.
    for (int round = 0; round < rounds; ++round) {
        QFile::remove(keyFile);
        plainTimes << timeRun(offered, plain);
        QFile::copy(environment.path(QStringLiteral("keys/update-key.pub")), keyFile);
        verifiedTimes << timeRun(offered, sealed);
    }
    if (plainTimes.contains(-1) || verifiedTimes.contains(-1)) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    const qint64 plainMedian = median(plainTimes), verifiedMedian = median(verifiedTimes);
    std::printf("download and installation of %.0f MiB in %d files (archive %.0f MiB), median "
                "of %d rounds\n",
                fileCount * double(fileSize) / (1 << 20), fileCount, seal.size / 1048576.0, rounds);
    std::printf("  without a key:     %lld ms\n", static_cast<long long>(plainMedian));
    std::printf("  with verification: %lld ms\n", static_cast<long long>(verifiedMedian));
    // A ratio above 1 is the share of time the signature check adds; 1,100 ms against 1,000 ms
    // prints 1.100.
    std::printf("  verified / plain:  %.3f\n", double(verifiedMedian) / plainMedian);
    return 0;
}
