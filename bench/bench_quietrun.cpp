// A whole quiet run of the real updater, from its start to its summary window, installing one
// signed "app" package of 2,000 files (256 MiB, half random and half text, zipped by Info-ZIP
// -9) that replaces 1,000 files and adds 1,000, served by nginx on loopback behind the update
// server; beside it, (a) curl + unzip + cp -r + sync, as durable as the updater's result, and
// (b) a lean pipeline (the package downloaded into memory, inflated into a staging directory,
// flushed, renamed into place, the directories flushed). Rounds are interleaved; medians are
// printed, with the updater's phases (WIRO_UPDATER_TIMINGS), its bytes written, its peak
// resident size and, under strace when it is installed, its system calls (one traced run per
// round, as they vary with the timing of the network thread).
//
// Run by hand from a Release build, on the disk to measure (the sandbox is made in DIR, by
// default /var/tmp, and removed unless WIRO_BENCH_KEEP is set):
//   build/release/bench/bench_quietrun [ROUNDS] [DIR]
#include "publisher/PackageSigner.h"
#include "publisher/ReleasePublisher.h"
#include "server/ReleaseServer.h"
#include "tests/support/LoopbackClient.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

extern char **environ;

namespace {

// With the 128 KiB file size this gives a payload of 2,000 × 131,072 = 262,144,000 bytes. Indices
// below 1,000 become random files and the rest become text files.
constexpr int fileCount = 2000;
constexpr qsizetype fileSize = 128 * 1024;
// Files are spread over these directories by index modulo 20. That puts 50 files in each directory
// under lib and 50 in each under share.
constexpr int directories = 20;

// Maps an index to the same relative path for the payload, the old installation and the check
// after an update. For example, 3 gives lib/d3/file-3.so and 1000 gives share/d0/text-1000.txt.
QString relativePath(int index)
{
    // Half random (binaries), half text, in twenty directories each.
    return index < fileCount / 2
               ? QStringLiteral("lib/d%1/file-%2.so").arg(index % directories).arg(index)
               : QStringLiteral("share/d%1/text-%2.txt").arg(index % directories).arg(index);
}

QByteArray randomBytes(QRandomGenerator &random)
{
    QByteArray bytes(fileSize, Qt::Uninitialized);
    // fillRange writes quint32 words, so the byte count is divided by four. Since fileSize is a
    // multiple of four, every byte is filled.
    random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return bytes;
}

QByteArray text(QRandomGenerator &random)
{
    // Each word is picked uniformly from this list. The two entries ending in a newline break the
    // text into lines.
    static const QList<QByteArray> words{"update ",    "wiro ",       "package ", "install ",
                                         "the ",       "messenger\n", "of ",      "release ",
                                         "component ", "signature ",  "and ",     "journal\n"};
    QByteArray bytes;
    // The string can overshoot fileSize by at most one word of ten bytes, so the extra 16 avoids a
    // reallocation before the truncation below. The truncation makes every text file exactly
    // fileSize bytes long.
    bytes.reserve(fileSize + 16);
    while (bytes.size() < fileSize)
        bytes += words.at(random.bounded(words.size()));
    bytes.truncate(fileSize);
    return bytes;
}

void writeFile(const QString &path, const QByteArray &content)
{
    // Parent directories are created first. Any failure to open or fully write the file aborts the
    // whole bench through qFatal.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
}

bool run(const QString &command)
{
    // Goes through sh -c so that quoting, pipes and && chains in the command work. A non-zero
    // exit, a crash or a failed start all give false.
    return QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), command}) == 0;
}

// Takes the vector by value, so sorting leaves the caller's data alone. An even count gives the
// upper of the two middle values: {1, 2, 3, 4} gives 3. An empty vector gives 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

qint64 procField(pid_t process, const char *file, const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/%1/%2").arg(process).arg(QLatin1String(file)));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // Returns the first number after "field:". For example, "VmHWM:   12345 kB" gives 12345
        // (KiB) and "write_bytes: 1048576" gives 1048576. A missing file or field gives -1.
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

struct UpdaterRun
{
    // Set only when a timings line could be parsed from the captured standard error.
    bool ok = false;
    // Milliseconds from just before the spawn to the moment the summary marker was read. If the
    // marker never came, it is the moment the wait gave up.
    double wholeMs = 0;
    QMap<QString, double> phasesMs;
    // From write_bytes in /proc/<pid>/io, and peakKiB from VmHWM in /proc/<pid>/status. Both are
    // read while the spawned process still exists.
    double bytesWritten = 0;
    double peakKiB = 0;
    // Everything read from the child's standard error, including what arrives after it is ended.
    QByteArray errors;
};

// "wiro-updater: timings: tidied at N ms; check N ms, download N ms, ..."
QMap<QString, double> phasesOf(const QByteArray &errors)
{
    QMap<QString, double> phases;
    // The line after the tidy-up holds every phase.
    qsizetype at = errors.indexOf("timings: tidied at ");
    // Falls back to the summary line when no tidy-up line was written.
    if (at < 0)
        at = errors.indexOf("timings: summary at ");
    if (at < 0)
        return phases;
    // When the line has no newline, indexOf returns -1 and the negative length makes mid return
    // the rest of the buffer.
    const QByteArray line = errors.mid(at, errors.indexOf('\n', at) - at);
    // Skipping past the semicolon drops the "tidied at N ms" head. For example, "; check 12 ms,
    // download 300 ms" becomes {check: 12, download: 300}. QMap keeps the keys in alphabetical
    // order, which is the order main prints them in.
    const QList<QByteArray> parts = line.mid(line.indexOf(';') + 1).split(',');
    for (const QByteArray &part : parts) {
        const QList<QByteArray> words = part.trimmed().split(' ');
        if (words.size() >= 2)
            phases.insert(QString::fromLatin1(words[0]), words[1].toDouble());
    }
    return phases;
}

// Waits until the disk that holds the directory has had nothing to do for a second: no request
// in flight, nothing read, written or discarded. A file system mounted with "discard" goes on
// discarding the blocks of removed and overwritten files for seconds after a sync.
void waitForAQuietDisk(const QString &directory)
{
    struct stat status
    {
    };
    // The directory's device number selects the block device whose counters are sampled. If stat
    // fails, there is no wait at all.
    if (::stat(QFile::encodeName(directory).constData(), &status) != 0)
        return;
    const QString statistics = QStringLiteral("/sys/dev/block/%1:%2/stat")
                                   .arg(major(status.st_dev))
                                   .arg(minor(status.st_dev));
    const auto sample = [&statistics] {
        QFile file(statistics);
        // simplified collapses runs of spaces, so splitting on single spaces gives one counter per
        // field.
        return file.open(QIODevice::ReadOnly) ? file.readAll().simplified() : QByteArray();
    };
    QElapsedTimer waited;
    waited.start();
    QByteArray before = sample();
    int quietSamples = 0;
    // Ten equal samples 100 ms apart make the one quiet second. The wait gives up after 60 s
    // either way. An unreadable statistics file gives empty samples that never count as idle, so
    // it always waits the full minute.
    while (quietSamples < 10 && waited.elapsed() < 60000) {
        QThread::msleep(100);
        const QByteArray now = sample();
        // Field 8 of the block device's stat file is the number of requests in flight.
        const bool idle = now.split(' ').value(8) == "0";
        // Any change in any counter, or any request in flight, starts the count of quiet samples
        // over.
        quietSamples = now == before && idle ? quietSamples + 1 : 0;
        before = now;
    }
}

// Runs the updater until its summary is shown, then ends it.
UpdaterRun runUpdater(const QString &installation, const QStringList &environment,
                      const QByteArray &tracePrefix = {})
{
    UpdaterRun result;
    int errors[2];
    // Both ends are close-on-exec, so the child holds only the duplicated write end as its
    // standard error.
    if (::pipe2(errors, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    // The updater's standard output is discarded; only standard error is captured.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // A group of its own: ending it ends a tracer's updater too, and the tracer then writes
    // its summary.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child lead a new group whose id is its own pid, so kill(-process) below
    // reaches every process in it.
    posix_spawnattr_setpgroup(&attributes, 0);
    QList<QByteArray> arguments;
    if (!tracePrefix.isEmpty())
        arguments = tracePrefix.split(' ');
    arguments << QFile::encodeName(installation + QStringLiteral("/wiro-updater")) << "-q"
              << "-root" << QFile::encodeName(installation);
    std::vector<char *> argv;
    // argv points into the buffers of arguments, which must stay alive and unchanged until the
    // spawn.
    for (QByteArray &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    QList<QByteArray> variables;
    // The child gets exactly this list as its environment, not the bench's own.
    for (const QString &variable : environment)
        variables << variable.toLocal8Bit();
    std::vector<char *> envp;
    for (QByteArray &variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    QElapsedTimer clock;
    // Started before the spawn, so wholeMs includes process start-up.
    clock.start();
    pid_t process = -1;
    const int spawned =
        posix_spawnp(&process, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(errors[1]);
    if (spawned != 0) {
        ::close(errors[0]);
        return result;
    }
    char buffer[4096];
    // The summary line comes once the window is painted; the tidy-up follows, and the run is
    // over once it is done too.
    for (const char *moment : {"timings: summary", "timings: tidied"}) {
        while (!result.errors.contains(moment)) {
            pollfd readable{errors[0], POLLIN, 0};
            if (::poll(&readable, 1, 120000) <= 0)
                break;
            const ssize_t length = ::read(errors[0], buffer, sizeof buffer);
            if (length <= 0)
                break;
            result.errors.append(buffer, length);
        }
        // Only the first marker sets the time; the tidy-up wait after it does not change wholeMs.
        if (result.wholeMs == 0)
            result.wholeMs = double(clock.nsecsElapsed()) / 1e6;
    }
    result.phasesMs = phasesOf(result.errors);
    result.ok = !result.phasesMs.isEmpty();
    // When a trace prefix is given, process is the tracer's pid, so these two figures describe
    // that process.
    result.bytesWritten = double(procField(process, "io", "write_bytes"));
    result.peakKiB = double(procField(process, "status", "VmHWM"));
    ::kill(-process, SIGTERM);
    int status = 0;
    ::waitpid(process, &status, 0);
    // strace's summary follows the updater's end.
    for (ssize_t length; (length = ::read(errors[0], buffer, sizeof buffer)) > 0;)
        result.errors.append(buffer, length);
    ::close(errors[0]);
    return result;
}

// A file from an HTTP server on loopback, read straight into memory of its size.
QByteArray fetch(quint16 port, const QByteArray &path)
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // HTTP/1.0 lets the server close the connection after the answer and rules out chunked
    // encoding, so Content-Length gives the body size.
    const QByteArray request = "GET " + path + " HTTP/1.0\r\nHost: bench\r\n\r\n";
    QByteArray head;
    QByteArray body;
    if (::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::send(descriptor, request.constData(), size_t(request.size()), 0) == request.size()) {
        char piece[4096];
        qsizetype headEnd = -1;
        // Reads until the blank line ending the head. The last piece may already hold the start of
        // the body.
        while (headEnd < 0) {
            const ssize_t length = ::recv(descriptor, piece, sizeof piece, 0);
            if (length <= 0)
                break;
            head.append(piece, length);
            headEnd = head.indexOf("\r\n\r\n");
        }
        // Searched case-insensitively, and 15 is the length of "content-length:". For example,
        // "Content-Length: 1234\r\n" gives 1234. With no such header, size is 0 and the body comes
        // back empty.
        const qsizetype lengthAt = head.toLower().indexOf("content-length:");
        const qsizetype size =
            lengthAt < 0 ? 0
                         : head.mid(lengthAt + 15, head.indexOf('\r', lengthAt) - lengthAt - 15)
                               .trimmed()
                               .toLongLong();
        // Body bytes that arrived with the head go first. The buffer is then sized once, so the
        // rest is received straight into place.
        body = head.mid(headEnd + 4);
        qsizetype filled = body.size();
        body.resize(size);
        while (filled < size) {
            const ssize_t length =
                ::recv(descriptor, body.data() + filled, size_t(size - filled), 0);
            if (length <= 0)
                break;
            filled += length;
        }
        // A connection that closes early leaves only the bytes actually received.
        body.truncate(filled);
    }
    ::close(descriptor);
    return body;
}

// Ends of the lean pipeline's download, unpack and flush, from its start.
std::vector<double> leanPhases[3];

// The lean pipeline: the package into memory, inflated into a staging directory, flushed,
// renamed into place, the directories flushed.
double runLean(quint16 nginxPort, const QString &installation, bool *ok)
{
    QElapsedTimer clock;
    clock.start();
    const QByteArray zip = fetch(nginxPort, "/wiro/core.zip");
    // ZIP fields are little-endian, so bytes are assembled low byte first whatever the host order.
    auto u16 = [&](qsizetype at) {
        return quint32(quint8(zip[at])) | quint32(quint8(zip[at + 1])) << 8;
    };
    auto u32 = [&](qsizetype at) {
        return u16(at) | u16(at + 2) << 16;
    };
    leanPhases[0].push_back(double(clock.nsecsElapsed()) / 1e6);
    // Looks for the end-of-central-directory record from the end of the archive. A missing record
    // fails the run before anything is written.
    const qsizetype end = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
    *ok = end >= 0;
    if (!*ok)
        return 0;
    const QString staging = installation + QStringLiteral("/.lean-staging");
    QDir().mkpath(staging);
    const int stagingDescriptor = ::open(QFile::encodeName(staging).constData(), O_RDONLY);
    // Offset 16 of that record holds the start of the central directory, and offset 10 the total
    // number of entries.
    qsizetype at = u32(end + 16);
    const quint32 entries = u16(end + 10);
    QStringList placed;
    QSet<QString> made;
    // Remembers every directory already created, in staging and in the installation alike, so each
    // one gets a single mkpath call.
    auto makeOnce = [&made](const QString &directory) {
        if (!made.contains(directory)) {
            QDir().mkpath(directory);
            made.insert(directory);
        }
    };
    // Reused for every entry and only grown, to the largest uncompressed size seen.
    QByteArray out(2 * fileSize, Qt::Uninitialized);
    for (quint32 entry = 0; entry < entries && *ok; ++entry) {
        // Central directory header layout: method at 10, compressed and uncompressed sizes at 20
        // and 24, name, extra and comment lengths at 28, 30 and 32, and the local header offset at
        // 42, after a fixed part of 46 bytes.
        const quint32 method = u16(at + 10);
        const quint32 compressed = u32(at + 20);
        const quint32 size = u32(at + 24);
        const quint32 nameLength = u16(at + 28);
        const qsizetype next = at + 46 + nameLength + u16(at + 30) + u16(at + 32);
        const QByteArray name = zip.mid(at + 46, nameLength);
        const qsizetype local = u32(at + 42);
        // The data starts after the local header's fixed 30 bytes and its own name and extra
        // fields. Those lengths are read from the local header because its extra field can differ
        // from the central one.
        const qsizetype data = local + 30 + u16(local + 26) + u16(local + 28);
        at = next;
        // Directory entries are skipped, since every file's parent is made by makeOnce.
        if (name.endsWith('/'))
            continue;
        const QString path = staging + u'/' + QString::fromLatin1(name);
        makeOnce(QFileInfo(path).path());
        out.resize(qMax<qsizetype>(out.size(), size));
        uLongf produced = size;
        // Method 8 is deflate, stored without a zlib header, hence the negative window bits. A
        // single Z_FINISH call suffices because both the whole input and the exact output size are
        // known. Any other method is copied as stored.
        if (method == 8) {
            z_stream stream{};
            inflateInit2(&stream, -MAX_WBITS);
            stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zip.constData() + data));
            stream.avail_in = compressed;
            stream.next_out = reinterpret_cast<Bytef *>(out.data());
            stream.avail_out = size;
            *ok = inflate(&stream, Z_FINISH) == Z_STREAM_END;
            produced = stream.total_out;
            inflateEnd(&stream);
        } else {
            std::memcpy(out.data(), zip.constData() + data, size);
        }
        // O_EXCL makes the write fail when the staging directory already holds the file, so each
        // run needs a fresh copy of the installation.
        const int file = ::open(QFile::encodeName(path).constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        *ok = *ok && file >= 0 && ::write(file, out.constData(), produced) == qint64(produced);
        if (file >= 0) {
            // Starts writeback of the file without waiting for it. The syncfs call below then
            // waits for all the files at once.
            sync_file_range(file, 0, 0, SYNC_FILE_RANGE_WRITE);
            ::close(file);
        }
        // The manifest stays in staging; every other file is renamed into the installation.
        if (name != "core.xml")
            placed << QString::fromLatin1(name);
    }
    leanPhases[1].push_back(double(clock.nsecsElapsed()) / 1e6);
    *ok = *ok && ::syncfs(stagingDescriptor) == 0;
    leanPhases[2].push_back(double(clock.nsecsElapsed()) / 1e6);
    ::close(stagingDescriptor);
    QStringList touched;
    for (const QString &relative : std::as_const(placed)) {
        const QString target = installation + u'/' + relative;
        makeOnce(QFileInfo(target).path());
        *ok = *ok && ::rename(QFile::encodeName(staging + u'/' + relative).constData(),
                              QFile::encodeName(target).constData()) == 0;
        if (!touched.contains(QFileInfo(target).path()))
            touched << QFileInfo(target).path();
    }
    // Each directory that received a rename is flushed, so the new names survive a crash as well
    // as the file data.
    for (const QString &directory : std::as_const(touched)) {
        const int descriptor = ::open(QFile::encodeName(directory).constData(), O_RDONLY);
        ::fsync(descriptor);
        ::close(descriptor);
    }
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // Defaults to five rounds; an argument that is not a number gives zero rounds.
    const int rounds = argc > 1 ? QByteArray(argv[1]).toInt() : 5;
    const QString base = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("/var/tmp");
    QTemporaryDir work(base + QStringLiteral("/wiro-bench-quietrun-XXXXXX"));
    // Kept for a closer look with WIRO_BENCH_KEEP set.
    work.setAutoRemove(!qEnvironmentVariableIsSet("WIRO_BENCH_KEEP"));
    const QString nginx =
        QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin")});
    // The updater is expected in app beside the bench's own directory, as in the build tree.
    const QString updater =
        QCoreApplication::applicationDirPath() + QStringLiteral("/../app/wiro-updater");
    if (!work.isValid() || nginx.isEmpty() || !QFileInfo::exists(updater)) {
        std::fprintf(stderr,
                     "needs a sandbox directory, nginx, and the updater beside the bench\n");
        return 1;
    }
    const QString root = work.filePath(QStringLiteral("root"));
    const QString staging = work.filePath(QStringLiteral("staging"));
    const QString payload = work.filePath(QStringLiteral("payload"));
    const QString tree = work.filePath(QStringLiteral("installation"));
    std::printf("preparing the package and the installation in %s\n", qPrintable(work.path()));
    std::fflush(stdout);

    // A fixed seed makes the payload, and so the package, identical from one bench run to the
    // next.
    QRandomGenerator random(20261213);
    QByteArray manifest =
        "<?xml version='1.0'?>\n<package project='wiro' name='core' type='app'>\n";
    for (int i = 0; i < fileCount; ++i) {
        const QString path = relativePath(i);
        writeFile(payload + u'/' + path, i < fileCount / 2 ? randomBytes(random) : text(random));
        // Every file is listed with action add. Its directory and file name are written as
        // separate attributes.
        manifest += "  <file path='" + QFileInfo(path).path().toUtf8() + "' name='" +
                    QFileInfo(path).fileName().toUtf8() + "' action='add'/>\n";
        // The installation holds every other file, in an older version.
        if (i % 2 == 0)
            writeFile(tree + u'/' + path, QByteArray(fileSize, char('a' + i % 26)));
    }
    manifest += "</package>\n";
    writeFile(payload + QStringLiteral("/core.xml"), manifest);
    QDir().mkpath(staging);
    // Zipping from inside the payload directory keeps the archive's paths relative: core.xml,
    // lib/… and share/….
    if (!run(QStringLiteral("cd '%1' && zip -9 -q -r '%2/core.zip' core.xml lib share")
                 .arg(payload, staging))) {
        std::fprintf(stderr, "zip failed\n");
        return 1;
    }
    const qint64 packageBytes = QFileInfo(staging + QStringLiteral("/core.zip")).size();
    const qint64 payloadBytes = qint64(fileCount) * fileSize;
    if (PackageSigner::generateKeyPair(work.filePath(QStringLiteral("keys")))) {
        std::fprintf(stderr, "no key pair\n");
        return 1;
    }
    PackageSigner signer;
    writeFile(staging + QStringLiteral("/core.release"),
              "description=Wiro core\nchangelog=Faster start\ncritical=false\n");
    ReleasePublisher publisher(root);
    // The package is sealed as project wiro, name core, type app and version 2.0, stamped with the
    // current time, and the staging directory is then published into root. Any failure prints both
    // error strings.
    if (!signer.loadSecretKey(work.filePath(QStringLiteral("keys/update-key.secret"))) ||
        !signer.sealRelease(staging + QStringLiteral("/core.zip"), QStringLiteral("wiro"),
                            QStringLiteral("core"), QStringLiteral("app"), QStringLiteral("2.0"),
                            unsigned(QDateTime::currentSecsSinceEpoch())) ||
        !publisher.publish(staging)) {
        std::fprintf(stderr, "cannot publish: %s %s\n", qPrintable(signer.errorString()),
                     qPrintable(publisher.errorString()));
        return 1;
    }
    // Stands in the installation as an executable script printing a component list that names core
    // at version 1.0.
    writeFile(tree + QStringLiteral("/wiro"),
              "#!/bin/sh\necho \"<s><update><component project='wiro' name='core' type='app' "
              "version='1.0' /></update></s>\"\n");
    // Permissions 0755.
    QFile::setPermissions(tree + QStringLiteral("/wiro"), QFile::ReadOwner | QFile::WriteOwner |
                                                              QFile::ExeOwner | QFile::ReadGroup |
                                                              QFile::ExeGroup | QFile::ReadOther |
                                                              QFile::ExeOther);
    writeFile(tree + QStringLiteral("/fix.sh"), "true\n");
    QFile::copy(work.filePath(QStringLiteral("keys/update-key.pub")),
                tree + QStringLiteral("/update-key.pub"));
    QFile::copy(updater, tree + QStringLiteral("/wiro-updater"));
    // Flushes the set-up's writes and pauses, so that their writeback does not fall into the first
    // measurement.
    run(QStringLiteral("sync && sleep 2"));

    // nginx serves the root's packages; the update server links to it.
    quint16 nginxPort = 0;
    QProcess nginxProcess;
    // Up to 20 attempts, each on a random port from 20000 to 59999.
    for (int attempt = 0; attempt < 20 && nginxPort == 0; ++attempt) {
        const quint16 port = quint16(20000 + QRandomGenerator::global()->bounded(40000));
        writeFile(work.filePath(QStringLiteral("nginx.conf")),
                  (geteuid() == 0 ? QByteArray("user root;\n") : QByteArray()) +
                      "daemon off;\nmaster_process off;\npid " + work.path().toUtf8() +
                      "/nginx.pid;\nerror_log " + work.path().toUtf8() +
                      "/nginx-error.log;\nevents {}\nhttp {\n  access_log off;\n"
                      "  server {\n    listen 127.0.0.1:" +
                      QByteArray::number(port) + ";\n    location /wiro/ { alias " + root.toUtf8() +
                      "/; }\n  }\n}\n");
        nginxProcess.start(nginx, {QStringLiteral("-p"), work.path(), QStringLiteral("-c"),
                                   work.filePath(QStringLiteral("nginx.conf"))});
        // Up to 50 probes 50 ms apart, about 2.5 s in all. A 200 answer to a HEAD of the package
        // means success. The wait ends early once the server has exited, for example because the
        // port was taken.
        for (int wait = 0; wait < 50; ++wait) {
            if (LoopbackClient::exchange(port, "HEAD /wiro/core.zip HTTP/1.0\r\n\r\n", 200)
                    .startsWith("HTTP/1.1 200")) {
                nginxPort = port;
                break;
            }
            if (nginxProcess.state() == QProcess::NotRunning)
                break;
            QThread::msleep(50);
        }
        if (nginxPort == 0)
            nginxProcess.kill();
    }
    ReleaseServer server(root);
    server.setBaseUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/wiro/").arg(nginxPort)));
    // Port 0 lets the system pick a free port, which is read back through updatePort.
    if (nginxPort == 0 || !server.listen(QHostAddress::LocalHost, 0, std::nullopt)) {
        std::fprintf(stderr, "nginx or the update server did not start\n");
        return 1;
    }

    QStringList environment = QProcess::systemEnvironment();
    // Runs the updater without a display and with its timings on. Its home, data and temporary
    // directories are placed inside the sandbox, and it is pointed at the update server and the
    // package server.
    environment << QStringLiteral("QT_QPA_PLATFORM=offscreen")
                << QStringLiteral("WIRO_UPDATER_TIMINGS=1")
                << QStringLiteral("HOME=") + work.filePath(QStringLiteral("home"))
                << QStringLiteral("XDG_DATA_HOME=") + work.filePath(QStringLiteral("home/data"))
                << QStringLiteral("TMPDIR=") + work.filePath(QStringLiteral("tmp"))
                << QStringLiteral("WIRO_UPDATE_SERVER=127.0.0.1:%1").arg(server.updatePort())
                << QStringLiteral("WIRO_UPDATE_HTTP_PORT=%1").arg(nginxPort);
    QDir().mkpath(work.filePath(QStringLiteral("home")));
    QDir().mkpath(work.filePath(QStringLiteral("tmp")));
    const QString url = QStringLiteral("http://127.0.0.1:%1/wiro/core.zip").arg(nginxPort);

    std::vector<double> updaterMs, baselineMs, leanMs, written, peak;
    QMap<QString, std::vector<double>> phases;
    for (int round = 0; round < rounds; ++round) {
        // Every round works on three fresh copies of the old installation: one each for the
        // updater, the curl pipeline and the lean pipeline.
        const QString mine = work.filePath(QStringLiteral("u%1").arg(round));
        const QString theirs = work.filePath(QStringLiteral("b%1").arg(round));
        const QString lean = work.filePath(QStringLiteral("l%1").arg(round));
        // Each contender starts on a quiet disk: copies made, everything flushed, and the
        // discards of what the one before removed or overwrote done. The order turns from round
        // to round, so that none always follows the same one.
        const auto settle = [&work, &root, &updater] {
            run(QStringLiteral("sync"));
            waitForAQuietDisk(work.path());
            // The page cache that the one before filled is emptied (as root), and what every
            // contender reads is read back into it: the package, the programs and their
            // libraries, Qt's plug-ins and the fonts.
            if (geteuid() == 0)
                run(QStringLiteral(
                        "echo 1 > /proc/sys/vm/drop_caches && cat '%1/core.zip' "
                        "$(ldd '%2' | awk '/=>/ {print $3}') '%2' > /dev/null && "
                        "find /usr/lib/x86_64-linux-gnu/qt6/plugins /usr/share/fonts "
                        "/etc/fonts /var/cache/fontconfig -type f -exec cat {} + > /dev/null; "
                        "true")
                        .arg(root, updater));
        };
        // cp -a keeps the modes, so the copied wiro script stays executable.
        run(QStringLiteral("cp -a '%1' '%2' && cp -a '%1' '%3' && cp -a '%1' '%4'")
                .arg(tree, mine, theirs, lean));
        const QString download = work.filePath(QStringLiteral("dl%1").arg(round));
        bool failed = false;
        // Each contender records its figures only on success. On failure it sets failed, which
        // stops the round's remaining turns.
        const std::function<void()> contenders[] = {
            [&] {
                const UpdaterRun updated = runUpdater(mine, environment);
                // Index 1 is odd and so absent from the old installation. Finding it at full size
                // shows that the package was installed.
                if (!updated.ok || QFileInfo(mine + u'/' + relativePath(1)).size() != fileSize) {
                    std::fprintf(stderr, "the updater did not install the package:\n%s\n",
                                 updated.errors.constData());
                    failed = true;
                    return;
                }
                updaterMs.push_back(updated.wholeMs);
                written.push_back(updated.bytesWritten);
                peak.push_back(updated.peakKiB);
                for (auto phase = updated.phasesMs.cbegin(); phase != updated.phasesMs.cend();
                     ++phase)
                    phases[phase.key()].push_back(phase.value());
            },
            [&] {
                QElapsedTimer clock;
                clock.start();
                // unzip -o overwrites without asking. The final sync makes the copy as durable as
                // the two other contenders' results.
                if (!run(QStringLiteral("mkdir -p '%1' && curl -sf -o '%1/core.zip' '%2' && unzip "
                                        "-q -o '%1/core.zip' -d '%1/unzipped' && cp -r "
                                        "'%1/unzipped/.' '%3/' && sync")
                             .arg(download, url, theirs))) {
                    std::fprintf(stderr, "curl, unzip or cp failed\n");
                    failed = true;
                    return;
                }
                baselineMs.push_back(double(clock.nsecsElapsed()) / 1e6);
            },
            [&] {
                bool leanOk = false;
                leanMs.push_back(runLean(nginxPort, lean, &leanOk));
                if (!leanOk) {
                    std::fprintf(stderr, "the lean pipeline failed\n");
                    failed = true;
                }
            }};
        for (int turn = 0; turn < 3 && !failed; ++turn) {
            settle();
            // Rotates the order: round 0 runs 0, 1, 2, round 1 runs 1, 2, 0, and round 2 runs 2,
            // 0, 1.
            contenders[(round + turn) % 3]();
        }
        if (failed)
            return 1;
        // The round's trees and download are removed, so disk use stays at one round's worth.
        run(QStringLiteral("rm -rf '%1' '%2' '%3' '%4'").arg(mine, theirs, lean, download));
        std::printf(
            "round %d: updater %.0f ms, curl + unzip + cp -r + sync %.0f ms, lean %.0f ms\n",
            round + 1, updaterMs.back(), baselineMs.back(), leanMs.back());
        std::fflush(stdout);
    }

    const double whole = median(updaterMs);
    std::printf("\npackage %.1f MiB, payload %.1f MiB in %d files; medians of %d interleaved "
                "rounds:\n",
                packageBytes / 1048576.0, payloadBytes / 1048576.0, fileCount, rounds);
    std::printf("  updater, start to summary        %8.0f ms\n", whole);
    // A ratio above 1 means the updater took longer than this contender.
    std::printf("  curl + unzip + cp -r + sync      %8.0f ms   updater / this %.2f\n",
                median(baselineMs), whole / median(baselineMs));
    std::printf("  lean pipeline                    %8.0f ms   updater / this %.2f\n",
                median(leanMs), whole / median(leanMs));
    // Each phase is a difference of medians, so the four need not match any single run exactly.
    std::printf("  lean pipeline's phases: download %.0f ms, unpack %.0f ms, flush %.0f ms, "
                "place %.0f ms\n",
                median(leanPhases[0]), median(leanPhases[1]) - median(leanPhases[0]),
                median(leanPhases[2]) - median(leanPhases[1]),
                median(leanMs) - median(leanPhases[2]));
    std::printf("  updater's phases:");
    for (auto phase = phases.cbegin(); phase != phases.cend(); ++phase)
        std::printf(" %s %.0f ms,", qPrintable(phase.key()), median(phase.value()));
    // The ratio compares what the updater wrote with the package plus the payload. For example,
    // 2.00 means twice that amount.
    std::printf("\n  bytes written %.1f MiB = %.2f x (package + payload); peak resident %.1f MiB\n",
                median(written) / 1048576.0, median(written) / double(packageBytes + payloadBytes),
                median(peak) / 1024.0);

    // The system calls vary with the timing of the network thread: every round gets a traced
    // run of its own, and the table of the median one is printed.
    if (!QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty()) {
        std::vector<double> calls;
        QMap<double, QList<QByteArray>> tables;
        for (int round = 0; round < rounds; ++round) {
            const QString traced = work.filePath(QStringLiteral("traced%1").arg(round));
            // Each traced run gets its own fresh copy of the old installation.
            run(QStringLiteral("cp -a '%1' '%2' && sync").arg(tree, traced));
            const QString summaryPath = work.filePath(QStringLiteral("strace%1.txt").arg(round));
            const UpdaterRun counted = runUpdater(
                traced, environment, "strace -f -c -o " + QFile::encodeName(summaryPath));
            QFile summary(summaryPath);
            if (!counted.ok || !summary.open(QIODevice::ReadOnly))
                continue;
            const QList<QByteArray> lines = summary.readAll().trimmed().split('\n');
            // The last line is the total row. After simplified, its fourth field (index 3) is the
            // number of calls.
            const double total = lines.last().simplified().split(' ').value(3).toDouble();
            calls.push_back(total);
            // Keeps the twelve rows after the header and its rule, keyed by the total. A run with
            // an equal total replaces the earlier table.
            tables.insert(total, lines.mid(2, 12));
        }
        if (!calls.empty()) {
            // median always returns an element of calls, so a table keyed by that total exists.
            const double middle = median(calls);
            std::printf("  system calls per run (strace -f): median %.0f, from %.0f to %.0f in %zu "
                        "runs; the median run's most frequent:\n",
                        middle, *std::min_element(calls.begin(), calls.end()),
                        *std::max_element(calls.begin(), calls.end()), calls.size());
            for (const QByteArray &line : tables.value(middle))
                std::printf("    %s\n", line.simplified().constData());
        }
    }
    nginxProcess.kill();
    nginxProcess.waitForFinished();
    return 0;
}
