// Builds a package holding one sparse file of 5 GiB with wiro-package's builder (zip64
// records), installs it through WiroUpdatePackage::install, and checks the installed file
// byte for byte. Too slow and too large for the test suite; prints the times of both steps.
#include "package/WiroUpdatePackage.h"
#include "publisher/PackageBuilder.h"
#include "tests/support/PackageSandbox.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

namespace {

constexpr qint64 fileSize = 5LL * 1024 * 1024 * 1024 + 12345;

QByteArray digest(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return file.open(QIODevice::ReadOnly) && hash.addData(&file) ? hash.result() : QByteArray();
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    PackageSandbox sandbox;
    const QString source = sandbox.path(QStringLiteral("source"));
    const QString large = source + QStringLiteral("/data/large.bin");
    PackageSandbox::writeFile(large, "begins here");
    {
        // Sparse but for a few marks, so that a misplaced piece shows in the digest.
        QFile file(large);
        if (!file.open(QIODevice::ReadWrite) || !file.resize(fileSize)) {
            std::fprintf(stderr, "cannot make the sparse file\n");
            return 1;
        }
        for (qint64 at : {qint64(1) << 32, (qint64(1) << 32) + 4096, fileSize - 3}) {
            file.seek(at - 8);
            file.write("mark");
        }
    }

    PackageBuilder builder;
    builder.project = QStringLiteral("wiro");
    builder.name = QStringLiteral("big");
    builder.type = QStringLiteral("app");
    builder.sourceDir = source;
    builder.output = sandbox.downloadDir() + QStringLiteral("big.zip");
    QElapsedTimer timer;
    timer.start();
    if (!builder.build()) {
        std::fprintf(stderr, "build failed: %s\n", qPrintable(builder.errorString()));
        return 1;
    }
    const qint64 buildTime = timer.elapsed();
    const qint64 archiveSize = QFile(builder.output).size();

    const auto update = PackageSandbox::update("big", "app", "http://h/big.zip");
    WiroUpdatePackage package(update.get(), sandbox.arguments(), sandbox.homeDir());
    QStringList fileList;
    timer.start();
    if (!package.install(sandbox.downloadDir(), fileList)) {
        std::fprintf(stderr, "install failed: %s\n", qPrintable(package.errorString()));
        return 1;
    }
    const qint64 installTime = timer.elapsed();
    const bool identical =
        digest(large) == digest(sandbox.installed(QStringLiteral("data/large.bin")));
    std::printf("file of %lld bytes, archive of %lld bytes\n", static_cast<long long>(fileSize),
                static_cast<long long>(archiveSize));
    std::printf("  build:   %lld ms\n", static_cast<long long>(buildTime));
    std::printf("  install: %lld ms\n", static_cast<long long>(installTime));
    std::printf("  installed file %s\n", identical ? "identical" : "DIFFERS");
    return identical ? 0 : 1;
}
