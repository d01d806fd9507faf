// An update of a realistic release, three ways: the full package, the file-level delta and the
// delta with patches. The release is the updater and the publisher's tools built in Release at
// two adjacent commits (bench/build-adjacent-releases makes OLD and NEW), beside a resource tree
// of 1,200 files (texts, media, data) of which a tenth change, a few are added and a few
// removed. Each package is built and signed, served by a loopback HTTP server, and downloaded
// and installed through the engine over the former tree, in interleaved rounds; every installed
// tree is checked byte for byte against the new one.
//   bench_delta OLD NEW [ROUNDS]
#include "engine/WiroUpdaterEngine.h"
#include "publisher/PackageBuilder.h"
#include "publisher/PackageSigner.h"
#include "tests/support/OfferedUpdates.h"
#include "tests/support/PackageSandbox.h"
#include "tests/support/TestHttpServer.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The former release has resources 0 to 1199; the added ones take indices 1200 to 1211 and exist
// only in the new release.
constexpr int resourceCount = 1200;
constexpr int addedCount = 12;
// The removed() test picks indices below 120 that end in 7 (7, 17, …, 117), which gives exactly
// this count.
constexpr int removedCount = 12;

enum class Kind { Text, Media, Data };

// Five in twelve resources are texts (translations, style sheets, settings), five media
// (images, sounds: incompressible) and two data files (sprite sheets, databases: low entropy).
Kind kindOf(int index)
{
    // Slots 0 to 4 are texts, 5 to 9 media and 10 and 11 data; for example, index 23 has slot 11
    // and is a data file.
    const int slot = index % 12;
    return slot < 5 ? Kind::Text : slot < 10 ? Kind::Media : Kind::Data;
}

// The kind's value indexes both tables in the enum's order; index 23 (data, 23 % 16 = 7) gives
// "share/wiro/data/set7/r23.db".
QString resourcePath(int index)
{
    static const char *const folders[] = {"translations", "media", "data"};
    static const char *const suffixes[] = {".ts", ".png", ".db"};
    const int kind = static_cast<int>(kindOf(index));
    return QStringLiteral("share/wiro/%1/set%2/r%3%4")
        .arg(QLatin1String(folders[kind]))
        .arg(index % 16)
        .arg(index)
        .arg(QLatin1String(suffixes[kind]));
}

QByteArray text(QRandomGenerator &random, qsizetype size)
{
    // Built once from the fixed seed 7, so every call and every run draws from the same 400 words
    // of 2 to 10 lowercase letters (bounded(9) yields 0 to 8).
    static const QByteArrayList words = [] {
        QByteArrayList vocabulary;
        QRandomGenerator wordRandom(7);
        for (int i = 0; i < 400; ++i) {
            QByteArray word;
            const int length = 2 + int(wordRandom.bounded(9));
            for (int c = 0; c < length; ++c)
                word += char('a' + wordRandom.bounded(26));
            vocabulary << word;
        }
        return vocabulary;
    }();
    QByteArray bytes;
    bytes.reserve(size + 64);
    // Whole message lines are appended until the size is reached; the truncation then cuts the
    // last line so the result has exactly the requested size.
    while (bytes.size() < size) {
        bytes += "<message><source>";
        for (int w = 0; w < 6; ++w)
            bytes += words.at(int(random.bounded(words.size()))) + ' ';
        bytes += "</source></message>\n";
    }
    bytes.truncate(size);
    return bytes;
}

// Fills eight bytes at a time, and the last step copies only the remaining size - i bytes. Each
// word is ANDed with the mask: the default keeps every bit, while 0x0f0f… leaves only the low four
// bits of each byte, so each byte takes one of 16 values.
QByteArray noise(QRandomGenerator &random, qsizetype size, quint64 mask = ~quint64(0))
{
    // Leaving the bytes uninitialised is harmless because the loop writes every byte.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; i += 8) {
        const quint64 word = random.generate64() & mask;
        std::memcpy(bytes.data() + i, &word, size_t(std::min<qsizetype>(8, size - i)));
    }
    return bytes;
}

QByteArray resource(int index)
{
    // The seed depends only on the index, so the same index always gives the same bytes; that is
    // why an unchanged resource is identical in both releases.
    QRandomGenerator random(quint32(index) + 1);
    switch (kindOf(index)) {
    case Kind::Text:
        // Texts are 2 KiB up to just under 32 KiB, media 4 KiB up to just under 64 KiB, and data
        // 32 KiB up to just under 256 KiB.
        return text(random, 2048 + random.bounded(30 * 1024));
    case Kind::Media:
        return noise(random, 4096 + random.bounded(60 * 1024));
    case Kind::Data:
        return noise(random, 32 * 1024 + random.bounded(224 * 1024), 0x0f0f0f0f0f0f0f0fULL);
    }
    // Reached only if kindOf returned a value outside the three kinds.
    return {};
}

// A tenth of the resources change.
bool changes(int index)
{
    // The indices ending in 3 (3, 13, …, 1193) give 120 of the 1200, the resourceCount / 10 that
    // the report prints.
    return index % 10 == 3;
}

bool removed(int index)
{
    // A removed index ends in 7 and a changed one in 3, so no resource is both changed and
    // removed.
    return index < removedCount * 10 && index % 10 == 7;
}

// The resource as the new version has it: texts edited in two places, data files with a stretch
// rewritten and a few bytes inserted near the start, media half re-exported (every byte new)
// and half with their metadata rewritten.
QByteArray changedResource(int index)
{
    QByteArray bytes = resource(index);
    // A second generator with its own seed, so the edits are also the same in every run.
    QRandomGenerator random(quint32(index) + 100000);
    switch (kindOf(index)) {
    case Kind::Text:
        // bytes.size() is read again after the insertion, so the replacement lands two thirds into
        // the lengthened text; the net change is 300 + 60 − 40 = +320 bytes.
        bytes.insert(bytes.size() / 3, text(random, 300));
        bytes.replace(bytes.size() * 2 / 3, 40, text(random, 60));
        break;
    case Kind::Media:
        // The parity of index / 10 picks the case: for index 43 (a media slot) 4 is even, so the
        // file is all new bytes of the same size; for index 53, 5 is odd, so bytes 16 to 271 are
        // replaced and the size is kept.
        if ((index / 10) % 2 == 0)
            return noise(random, bytes.size());
        bytes.replace(16, 256, noise(random, 256));
        break;
    case Kind::Data:
        // The 16 bytes inserted at offset 64 shift everything after them, and the middle 2048
        // bytes are then replaced with masked noise of the same length, for a net +16 bytes.
        bytes.insert(64, noise(random, 16));
        bytes.replace(bytes.size() / 2, 2048, noise(random, 2048, 0x0f0f0f0f0f0f0f0fULL));
        break;
    }
    return bytes;
}

// "from/." copies the directory's contents, hidden entries included, into the target; "-a" keeps
// links and modes. The function is true only when cp exits with 0.
bool copyTree(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    return QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), from + "/.", to}) == 0;
}

// The files of a tree, by relative path, with their bytes.
QMap<QString, QByteArray> contents(const QString &root)
{
    // Keys are paths relative to the root, so the trees of two different roots can be compared key
    // by key.
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), PackageSandbox::readFile(path));
    }
    return files;
}

qint64 treeBytes(const QString &root)
{
    qint64 total = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        total += QFileInfo(it.next()).size();
    return total;
}

// Makes the two versions of the release: the builds' trees with the resources beside them.
bool makeReleases(const QString &oldBuild, const QString &newBuild, const QString &before,
                  const QString &after)
{
    // The build trees are copied first, and the resources are written beside their files.
    if (!copyTree(oldBuild, before) || !copyTree(newBuild, after))
        return false;
    // The loop runs to 1211, so the added resources are written only to the new release; an added
    // index ending in 3, such as 1203, gets its changed bytes, which for a new file is just other
    // content.
    for (int i = 0; i < resourceCount + addedCount; ++i) {
        if (i < resourceCount)
            PackageSandbox::writeFile(before + u'/' + resourcePath(i), resource(i));
        if (!removed(i))
            PackageSandbox::writeFile(after + u'/' + resourcePath(i),
                                      changes(i) ? changedResource(i) : resource(i));
    }
    return true;
}

// One packaging of the update: the archive on disk, its path on the server, the offer XML the
// engine is given, and one entry per round in each timing list.
struct Way
{
    Way(const char *wayTitle, const QString &archivePath, const QByteArray &served)
        : title(wayTitle), archive(archivePath), link(served)
    {
    }

    const char *title;
    QString archive;
    QByteArray link;
    QByteArray request;
    qint64 buildMs = 0;
    QList<qint64> downloadMs, installMs, wholeMs, bytesSent;
};

// The list is sorted on its own copy and the upper middle is taken: [5, 9, 2, 7] sorts to [2, 5,
// 7, 9], and index 2 gives 7. An empty list gives 0.
qint64 median(QList<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

// With a prefix, the first letter of the name is turned to upper case by its ASCII offset, so
// "sha256" with the prefix "full" becomes "<fullSha256>…</fullSha256>"; with no prefix the tag is
// the bare name.
QByteArray sealElements(const PackageSigner::Seal &seal, const QByteArray &prefix = {})
{
    const auto element = [&prefix](const QByteArray &name, const QByteArray &value) {
        const QByteArray tag =
            prefix.isEmpty() ? name : prefix + char(name.at(0) - 'a' + 'A') + name.mid(1);
        return '<' + tag + '>' + value + "</" + tag + '>';
    };
    return element("size", QByteArray::number(seal.size)) + element("sha256", seal.sha256) +
           element("signature", seal.signature);
}

// Puts the former version in the installation again, in place of whatever a round left.
bool resetInstallation(const QString &root, const QString &before, const QString &after)
{
    // Every top-level entry named in either release is removed before the former release is copied
    // in. Entries that neither tree names, such as the key and script that main places in the
    // root, stay.
    for (const QString &tree : {before, after}) {
        for (const QFileInfo &entry :
             QDir(tree).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            const QString installed = root + u'/' + entry.fileName();
            if (QFileInfo(installed).isDir())
                QDir(installed).removeRecursively();
            else
                QFile::remove(installed);
        }
    }
    return copyTree(before, root);
}

// One download and installation; false when either failed or the tree is not the new one.
bool runOnce(OfferedUpdates &offered, TestEnvironment &environment, Way &way,
             const QMap<QString, QByteArray> &expected, const QStringList &gone)
{
    const QString root = offered.installation().path();
    // A new engine for each run, so no state carries over from an earlier way or round.
    std::unique_ptr<WiroUpdaterEngine> engine = offered.engine(way.request);
    if (!engine)
        return false;
    engine->setCommandLine({QStringLiteral("wiro-updater"), QStringLiteral("-root"), root});
    // The requests are counted first, so only the bodies of this run's requests are added into the
    // bytes sent.
    const qsizetype requestsBefore = environment.http().requests().size();
    OfferedUpdates::RunTimes times;
    QString problem;
    if (!OfferedUpdates::downloadAndInstall(*engine, times, problem)) {
        std::fprintf(stderr, "%s: %s\n", way.title, qPrintable(problem));
        return false;
    }
    // The engine is tidied up and destroyed before the tree is checked, so the check sees the
    // installation as the run leaves it.
    engine->tidyUp();
    engine.reset();

    qint64 sent = 0;
    const QList<TestHttpServer::Request> requests = environment.http().requests();
    for (qsizetype i = requestsBefore; i < requests.size(); ++i)
        sent += requests.at(i).bodyBytesSent;
    way.downloadMs << times.downloadMs;
    // The installation time is derived: a whole run of 900 ms with a 300 ms download counts as 600
    // ms.
    way.installMs << times.wholeMs - times.downloadMs;
    way.wholeMs << times.wholeMs;
    way.bytesSent << sent;

    // Every file of the new release must match byte for byte, and every file only in the former
    // one must be gone.
    for (auto file = expected.cbegin(); file != expected.cend(); ++file) {
        if (PackageSandbox::readFile(root + u'/' + file.key()) != file.value()) {
            std::fprintf(stderr, "%s: %s is not the new version's\n", way.title,
                         qPrintable(file.key()));
            return false;
        }
    }
    for (const QString &file : gone) {
        if (QFileInfo::exists(root + u'/' + file)) {
            std::fprintf(stderr, "%s: %s was not removed\n", way.title, qPrintable(file));
            return false;
        }
    }
    return true;
}

double mebibytes(qint64 bytes)
{
    // 1,048,576 = 2^20 bytes, one MiB.
    return bytes / 1048576.0;
}

} // namespace

int main(int argc, char **argv)
{
    // The offscreen platform lets the QApplication start with no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 3 || !QFileInfo(arguments.at(1)).isDir() ||
        !QFileInfo(arguments.at(2)).isDir()) {
        std::fprintf(stderr, "usage: bench_delta OLD NEW [ROUNDS]\n"
                             "  OLD and NEW: the trees of bench/build-adjacent-releases\n");
        return 2;
    }
    // Five rounds by default; a count of "0" or a non-number gives toInt 0 and becomes 1.
    const int rounds = arguments.size() > 3 ? std::max(1, arguments.at(3).toInt()) : 5;
    TestEnvironment environment;
    const QString before = environment.path(QStringLiteral("release-1"));
    const QString after = environment.path(QStringLiteral("release-2"));
    if (!makeReleases(arguments.at(1), arguments.at(2), before, after)) {
        std::fprintf(stderr, "cannot copy the builds' trees\n");
        return 1;
    }

    // The expected tree and the list of gone files are computed once and shared by every way and
    // round.
    const QMap<QString, QByteArray> expected = contents(after);
    QStringList gone;
    for (const QString &file : contents(before).keys()) {
        if (!expected.contains(file))
            gone << file;
    }

    PackageSigner signer;
    if (const Problem problem = PackageSigner::generateKeyPair(environment.path("keys"))) {
        std::fprintf(stderr, "%s\n", qPrintable(problem.description()));
        return 1;
    }
    if (!signer.loadSecretKey(environment.path(QStringLiteral("keys/update-key.secret"))))
        return 1;

    // The order matters: index 0 is the full package, 1 the file-level delta and 2 the patch
    // delta, and the build loop, the fullLink request and the ratios below rely on those indices.
    QList<Way> ways{{"full package", environment.path("full/core.zip"), "/full/core.zip"},
                    {"file-level delta", environment.path("delta/core.zip"), "/delta/core.zip"},
                    {"patch delta", environment.path("patches/core.zip"), "/patches/core.zip"}};
    QList<PackageSigner::Seal> seals;
    for (qsizetype i = 0; i < ways.size(); ++i) {
        Way &way = ways[i];
        PackageBuilder builder;
        builder.project = QStringLiteral("wiro");
        builder.name = QStringLiteral("core");
        builder.type = QStringLiteral("app");
        builder.sourceDir = after;
        builder.output = way.archive;
        // Only the deltas are given the former tree to compare against.
        builder.previousDir = i > 0 ? before : QString();
        // The full package names what the release no longer has, as its publisher would.
        builder.removals = i == 0 ? gone : QStringList();
        builder.patches = i == 2;
        QDir().mkpath(QFileInfo(way.archive).path());
        QElapsedTimer timer;
        timer.start();
        PackageSigner::Seal seal;
        // The package is built and then sealed as version "2". The message prints both error
        // strings, since either step may be the one that failed.
        if (!builder.build() ||
            !signer.seal(way.archive, QStringLiteral("wiro"), QStringLiteral("core"),
                         QStringLiteral("app"), QStringLiteral("2"), 0, seal)) {
            std::fprintf(stderr, "%s: %s%s\n", way.title, qPrintable(builder.errorString()),
                         qPrintable(signer.errorString()));
            return 1;
        }
        // buildMs covers both the building and the sealing.
        way.buildMs = timer.elapsed();
        seals << seal;
        TestHttpServer::Resource served;
        served.bodyFile = way.archive;
        environment.http().setResource(way.link, served);
        way.request = OfferedUpdates::request("core", "http://127.0.0.1" + way.link);
        // The seal's size, hash and signature go inside the offer, before its closing tag.
        way.request.replace("</request>", sealElements(seal) + "</request>");
    }
    // The patch delta goes with the full package beside it, as the update server sends it.
    ways[2].request.replace("</request>", "<fullLink>http://127.0.0.1" + ways[0].link +
                                              "</fullLink>" + sealElements(seals[0], "full") +
                                              "</request>");

    // The messenger reports version 1 of the component installed, so version 2 is the update the
    // run installs.
    OfferedUpdates offered(environment);
    const QString root = offered.installation().path();
    offered.installation().setMessengerOutput("<s><update><component project='wiro' name='core' "
                                              "type='app' version='1'/></update></s>");
    offered.installation().writeFile(QStringLiteral("fix.sh"), "");
    // The public key goes into the installation root, beside the releases' files.
    QFile::copy(environment.path(QStringLiteral("keys/update-key.pub")),
                root + QStringLiteral("/update-key.pub"));

    // Interleaved rounds: each round runs all three ways in turn, resetting before each, so any
    // drift of the machine falls on all of them alike.
    for (int round = 0; round < rounds; ++round) {
        for (Way &way : ways) {
            if (!resetInstallation(root, before, after) ||
                !runOnce(offered, environment, way, expected, gone)) {
                std::fprintf(stderr, "round %d failed\n", round + 1);
                return 1;
            }
        }
    }

    std::printf("release: the builds %s (%.1f MiB) and %s (%.1f MiB), with %d resources "
                "(%.1f MiB) of which %d changed, %d added, %d removed\n",
                qPrintable(arguments.at(1)), mebibytes(treeBytes(arguments.at(1))),
                qPrintable(arguments.at(2)), mebibytes(treeBytes(arguments.at(2))), resourceCount,
                mebibytes(treeBytes(after + QStringLiteral("/share"))), resourceCount / 10,
                addedCount, removedCount);
    std::printf("medians of %d interleaved rounds; download and installation through the engine "
                "from loopback, signed\n\n",
                rounds);
    std::printf("%-18s %12s %10s %10s %10s %10s %12s\n", "", "package", "built", "download",
                "install", "whole run", "bytes sent");
    // The full package's medians are the denominators of the ratios below.
    const qint64 fullBytes = median(ways[0].bytesSent);
    const qint64 fullWhole = median(ways[0].wholeMs);
    for (const Way &way : ways) {
        std::printf("%-18s %8.2f MiB %7lld ms %7lld ms %7lld ms %7lld ms %8.2f MiB\n", way.title,
                    mebibytes(QFileInfo(way.archive).size()), static_cast<long long>(way.buildMs),
                    static_cast<long long>(median(way.downloadMs)),
                    static_cast<long long>(median(way.installMs)),
                    static_cast<long long>(median(way.wholeMs)), mebibytes(median(way.bytesSent)));
    }
    std::printf("\n");
    // For example, 3 MiB sent against 60 MiB for the full package prints 5.0 %.
    for (qsizetype i = 1; i < ways.size(); ++i)
        std::printf("%s / full package: %.1f %% of the bytes, whole run %.2fx\n", ways[i].title,
                    100.0 * median(ways[i].bytesSent) / fullBytes,
                    double(median(ways[i].wholeMs)) / fullWhole);
    return 0;
}
