#include "engine/InstallationRun.h"
#include "engine/UpdateVerifier.h"
#include "package/InstallationLock.h"
#include "package/InstallationRecovery.h"
#include "package/InstallationState.h"
#include "tests/support/PackageSandbox.h"
#include "tests/support/RecordingFileSystem.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

using Operation = RecordingFileSystem::Operation;
using Tree = QMap<QString, QString>;

namespace {

QByteArray parentOf(const QByteArray &path)
{
    return path.left(qMax<qsizetype>(1, path.lastIndexOf('/')));
}

bool isFlush(const Operation &operation)
{
    return operation.kind >= Operation::SyncFile;
}

// Whether the flush at index `flush` makes the change at index `change` durable, on a file
// system that promises no more than POSIX does: a file's data and size by a flush of that file,
// its mode by an fsync of it, a directory's entries by an fsync of that directory, everything
// by syncfs.
bool flushCovers(const Operation &flush, const Operation &change, const QByteArray &directory)
{
    switch (flush.kind) {
    case Operation::SyncAll:
        return true;
    case Operation::SyncDirectory:
        return flush.path == directory;
    case Operation::SyncFile:
        return flush.path == change.path && directory.isEmpty();
    case Operation::SyncData:
        return flush.path == change.path && directory.isEmpty() && change.kind != Operation::Chmod;
    default:
        return false;
    }
}

// For every operation, the index of the first flush after it that makes it durable; the size
// of the trace when none does.
QList<qsizetype> durableAt(const QList<Operation> &trace)
{
    QList<qsizetype> durable(trace.size(), trace.size());
    for (qsizetype i = 0; i < trace.size(); ++i) {
        const Operation &change = trace.at(i);
        if (isFlush(change)) {
            durable[i] = i;
            continue;
        }
        // The directories whose entries the change alters; none for a change of a file's
        // content or mode.
        QList<QByteArray> directories;
        switch (change.kind) {
        case Operation::Create:
        case Operation::MakeDirectory:
        case Operation::RemoveDirectory:
        case Operation::Unlink:
            directories << parentOf(change.path);
            break;
        case Operation::Link:
            directories << parentOf(change.target);
            break;
        case Operation::Rename:
            directories << parentOf(change.path) << parentOf(change.target);
            break;
        default:
            directories << QByteArray();
            break;
        }
        qsizetype latest = i;
        for (const QByteArray &directory : std::as_const(directories)) {
            qsizetype found = trace.size();
            for (qsizetype j = i + 1; j < trace.size() && found == trace.size(); ++j) {
                if (flushCovers(trace.at(j), change, directory))
                    found = j;
            }
            latest = qMax(latest, found);
        }
        durable[i] = latest;
    }
    return durable;
}

// One state a power cut may leave: which operations of the trace reached the disk, and
// whether the last of them, a write to the journal, reached it only in part.
struct CrashState
{
    QList<qsizetype> kept;
    qsizetype tornWrite = -1;

    QByteArray key() const
    {
        QByteArray text;
        for (qsizetype index : kept)
            text += QByteArray::number(index) + ',';
        return text + '/' + QByteArray::number(tornWrite);
    }
};

// Changes the disk as the kept operations did, in their order. An operation whose file or
// directory did not reach the disk fails and changes nothing; a directory whose removal
// reached the disk is gone with what it held.
void materialise(const QList<Operation> &trace, const CrashState &state)
{
    for (qsizetype index : state.kept) {
        const Operation &operation = trace.at(index);
        const char *path = operation.path.constData();
        switch (operation.kind) {
        case Operation::Create: {
            const int file = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, operation.mode);
            if (file >= 0)
                ::close(file);
            break;
        }
        case Operation::Write: {
            const int file = ::open(path, O_WRONLY);
            if (file < 0)
                break;
            const qsizetype size =
                index == state.tornWrite ? operation.data.size() / 2 : operation.data.size();
            if (::pwrite(file, operation.data.constData(), static_cast<size_t>(size),
                         operation.offset) != size)
                qWarning("cannot replay a write to %s", path);
            ::close(file);
            break;
        }
        case Operation::Truncate:
            if (::truncate(path, operation.offset) != 0 && errno != ENOENT)
                qWarning("cannot replay a truncation of %s", path);
            break;
        case Operation::Chmod:
            ::chmod(path, operation.mode);
            break;
        case Operation::MakeDirectory:
            ::mkdir(path, operation.mode);
            break;
        case Operation::RemoveDirectory:
            QDir(QFile::decodeName(operation.path)).removeRecursively();
            break;
        case Operation::Unlink:
            ::unlink(path);
            break;
        case Operation::Rename:
            ::rename(path, operation.target.constData());
            break;
        case Operation::Link:
            ::link(path, operation.target.constData());
            break;
        default:
            break;
        }
    }
}

// Copies a tree as it stands: files with their modes, directories, links.
void copyTree(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    QDirIterator walk(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QFileInfo entry(walk.next());
        const QString target = to + u'/' + QDir(from).relativeFilePath(entry.filePath());
        if (entry.isSymLink())
            QFile::link(entry.symLinkTarget(), target);
        else if (entry.isDir())
            QDir().mkpath(target);
        else
            QFile::copy(entry.filePath(), target);
    }
}

} // namespace

// Power cuts, replayed: the file-system calls of a real installation are recorded, and for
// every point of the run the states that a power cut may leave are built on disk, as
// crash-consistency checkers do, on two models of the file system (ext4 with data=ordered,
// which keeps changes in order, and one that promises no more than POSIX, which may lose any
// change not yet flushed). The real recovery runs on each: every state must end exactly in the
// old installation or exactly in the new one, modes and records included, and a second
// recovery must change nothing. WIRO_POWERCUT_FILES sets the files per package (3; more by
// hand).
class TestPowerCut : public QObject
{
    Q_OBJECT

private:
    struct Outcome
    {
        Tree installation;
        Tree plugins;
        QByteArray appRecord;
        QByteArray pluginRecord;
        QByteArray appTrust;
        QByteArray pluginTrust;
        bool operator==(const Outcome &other) const
        {
            return installation == other.installation && plugins == other.plugins &&
                   appRecord == other.appRecord && pluginRecord == other.pluginRecord &&
                   appTrust == other.appTrust && pluginTrust == other.pluginTrust;
        }
    };

    std::unique_ptr<QTemporaryDir> memory;
    std::unique_ptr<PackageSandbox> sandbox;
    std::vector<std::unique_ptr<Update>> updates;
    QString pristine;

    QString installDir() const { return sandbox->installDir(); }
    QString pluginDir() const { return sandbox->pluginDir(); }

    Outcome outcome() const
    {
        const auto read = [](const QString &path) {
            return QFileInfo::exists(path) ? PackageSandbox::readFile(path) : QByteArray();
        };
        return Outcome{PackageSandbox::snapshot(installDir()),
                       PackageSandbox::snapshot(pluginDir()),
                       read(InstallationState::recordPath(installDir())),
                       read(InstallationState::recordPath(pluginDir())),
                       read(InstallationState::trustPath(installDir())),
                       read(InstallationState::trustPath(pluginDir()))};
    }

    // What a recovery leaves behind that is neither the installation nor its record.
    QStringList leftovers() const
    {
        QStringList found;
        for (const QString &root : {installDir(), pluginDir()}) {
            if (!PackageSandbox::stagingArea(root).isEmpty())
                found << root + "/<staging area>";
            for (const QString &name :
                 QDir(InstallationState::directory(root)).entryList(QDir::Files | QDir::Hidden)) {
                if (name != QStringLiteral("lock") &&
                    name != QFileInfo(InstallationState::recordPath(root)).fileName() &&
                    name != QFileInfo(InstallationState::trustPath(root)).fileName())
                    found << root + "/.wiro-updater/" + name;
            }
        }
        return found;
    }

    void resetToPristine() const
    {
        for (const QString &part : {QStringLiteral("install"), QStringLiteral("home")}) {
            QDir(sandbox->path(part)).removeRecursively();
            copyTree(pristine + u'/' + part, sandbox->path(part));
        }
    }

    // The recovery of the updater's start; false when it failed.
    bool recover(QList<InstallationRecovery::Report> &reports) const
    {
        InstallationLock lock;
        for (const QString &root : {installDir(), pluginDir()}) {
            if (QFileInfo(root).isDir() && !lock.lock(root, 0))
                return false;
        }
        InstallationRecovery recovery(lock);
        const bool recovered = recovery.recover({installDir(), pluginDir()}, QString());
        reports = recovery.reports();
        return recovered;
    }

    // An installation of version 1.0 and the packages of a run replacing files, removing one,
    // adding files in new directories and making the plug-in directory.
    void prepareRun(int filesPerPackage)
    {
        const QString root = installDir();
        PackageSandbox::writeFile(root + "/lib/libold.so", "old library");
        PackageSandbox::writeFile(root + "/fix.sh", "");
        // Any key will do: with one, the run records the signed timestamps.
        PackageSandbox::writeFile(root + "/update-key.pub", QByteArray(32, 'k').toBase64() + '\n');
        // The plug-in first: the journal still lives with the messenger's installation.
        updates.push_back(PackageSandbox::update("emoticons", "plugin"));
        updates.push_back(PackageSandbox::update("core", "app"));
        auto element = &PackageSandbox::fileElement;
        QList<PackageSandbox::Entry> core, emoticons;
        QByteArray coreElements = element("lib", "libold.so", "remove");
        QByteArray emoticonElements;
        for (int i = 0; i < filesPerPackage; ++i) {
            const QByteArray name = "file" + QByteArray::number(i);
            PackageSandbox::writeFile(root + "/lib/" + name, "version 1.0 of " + name);
            core.append({"lib/" + name, "version 2.0 of " + name});
            core.append({"share/new/" + name, "new " + name});
            coreElements += element("lib", name, "add") + element("share/new", name, "add");
            emoticons.append({"icons/" + name, "icon " + name});
            emoticonElements += element("icons", name, "add");
        }
        emoticons.prepend(
            {"emoticons.xml", PackageSandbox::manifest(*updates[0], emoticonElements)});
        core.prepend({"core.xml", PackageSandbox::manifest(*updates[1], coreElements)});
        QVERIFY(sandbox->writeArchive(*updates[0], emoticons));
        QVERIFY(sandbox->writeArchive(*updates[1], core));
    }

private slots:
    void everyCrashStateRecoversToOldOrNew()
    {
        // In memory where there is a memory file system: the states are many, their flushes
        // cost nothing there, and the models decide what a flush keeps.
        memory = std::make_unique<QTemporaryDir>(
            QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                ? QStringLiteral("/dev/shm/wiro-powercut-XXXXXX")
                : QDir::tempPath() + QStringLiteral("/wiro-powercut-XXXXXX"));
        sandbox = std::make_unique<PackageSandbox>(memory->path());
        prepareRun(qEnvironmentVariableIsSet("WIRO_POWERCUT_FILES")
                       ? qMax(1, qEnvironmentVariableIntValue("WIRO_POWERCUT_FILES"))
                       : 3);
        pristine = memory->filePath(QStringLiteral("pristine"));
        copyTree(sandbox->path("install"), pristine + "/install");
        copyTree(sandbox->path("home"), pristine + "/home");
        const Outcome old = outcome();

        // The real run, recorded.
        RecordingFileSystem recorder;
        QVector<Update *> packaged;
        QList<int> archives;
        for (const auto &update : updates) {
            packaged.append(update.get());
            archives.append(sandbox->openArchive(*update));
        }
        InstallationRun run(
            packaged, archives, sandbox->arguments(), installDir(),
            UserLocations::at(sandbox->homeDir(), sandbox->path("data"), sandbox->path("tmp")));
        run.setFileSystem(recorder);
        const UpdateVerifier verifier = UpdateVerifier::load(installDir(), {});
        QVERIFY(verifier.recordsTimestamps());
        QCOMPARE(run.install(verifier), InstallationRun::Outcome::Installed);
        run.tidyUp();
        for (int archive : std::as_const(archives))
            ::close(archive);
        const Outcome fresh = outcome();
        QVERIFY(!(fresh == old));
        QVERIFY(!fresh.appRecord.isEmpty() && !fresh.pluginRecord.isEmpty());
        QCOMPARE(leftovers(), QStringList());

        const QList<Operation> &trace = recorder.operations();
        const QList<qsizetype> durable = durableAt(trace);
        const QByteArray journal = QFile::encodeName(InstallationState::journalPath(installDir()));

        // The states of each model, crash after crash.
        QRandomGenerator random(1809);
        QMap<QByteArray, CrashState> states;
        QSet<QByteArray> ordered, posix;
        const auto add = [&](QSet<QByteArray> &model, const QList<qsizetype> &synced,
                             QList<qsizetype> kept) {
            kept += synced;
            std::sort(kept.begin(), kept.end());
            CrashState state{kept, -1};
            // The journal's last append may have reached the disk in part.
            for (qsizetype at = kept.size() - 1; at >= 0; --at) {
                const Operation &last = trace.at(kept.at(at));
                if (last.kind == Operation::Write && last.path == journal) {
                    if (!synced.contains(kept.at(at))) {
                        CrashState torn{kept, kept.at(at)};
                        model << torn.key();
                        states.insert(torn.key(), torn);
                    }
                    break;
                }
            }
            model << state.key();
            states.insert(state.key(), state);
        };
        for (qsizetype crash = 0; crash <= trace.size(); ++crash) {
            QList<qsizetype> synced, unsynced;
            for (qsizetype i = 0; i < crash; ++i) {
                if (isFlush(trace.at(i)))
                    continue;
                (durable.at(i) < crash ? synced : unsynced) << i;
            }
            // ext4, data=ordered: what was not flushed reaches the disk in order, up to a point.
            for (qsizetype cut = 0; cut <= unsynced.size(); ++cut)
                add(ordered, synced, unsynced.mid(0, cut));
            // POSIX alone: any of it may be lost, singly, all together, in order or not.
            for (qsizetype cut = 0; cut <= unsynced.size(); ++cut)
                add(posix, synced, unsynced.mid(0, cut));
            for (qsizetype one = 0; one < unsynced.size(); ++one) {
                QList<qsizetype> without = unsynced;
                without.removeAt(one);
                add(posix, synced, without);
                add(posix, synced, {unsynced.at(one)});
            }
            for (int draw = 0; draw < 4 && unsynced.size() > 2; ++draw) {
                QList<qsizetype> some;
                for (qsizetype index : std::as_const(unsynced)) {
                    if (random.bounded(2))
                        some << index;
                }
                add(posix, synced, some);
            }
        }

        QElapsedTimer timer;
        timer.start();
        int endedOld = 0, endedNew = 0;
        for (const CrashState &state : std::as_const(states)) {
            resetToPristine();
            materialise(trace, state);
            const QByteArray described = "state " + state.key();
            QList<InstallationRecovery::Report> reports;
            QVERIFY2(recover(reports),
                     (described + ": " +
                      (reports.isEmpty() ? QString() : reports.last().problem).toUtf8())
                         .constData());
            const Outcome after = outcome();
            QVERIFY2(after == old || after == fresh, described.constData());
            QVERIFY2(leftovers().isEmpty(),
                     (described + ": " + leftovers().join(u',').toUtf8()).constData());
            (after == old ? endedOld : endedNew) += 1;
            // Recovery is done once: a second one finds nothing and changes nothing.
            QVERIFY2(recover(reports) && reports.isEmpty(), described.constData());
            QVERIFY2(outcome() == after, described.constData());
        }
        qInfo("%lld operations recorded; %lld distinct states on ext4 data=ordered, %lld on "
              "POSIX, %lld in all; %d ended old, %d new; %lld ms",
              static_cast<long long>(trace.size()), static_cast<long long>(ordered.size()),
              static_cast<long long>(posix.size()), static_cast<long long>(states.size()), endedOld,
              endedNew, static_cast<long long>(timer.elapsed()));
        QVERIFY(endedOld > 0 && endedNew > 0);
    }
};

QTEST_GUILESS_MAIN(TestPowerCut)
#include "tst_powercut.moc"
