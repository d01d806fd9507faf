#include "InstallJournal.h"

#include "package/DirectoryListing.h"
#include "package/InstallationState.h"
#include "package/UpdateRecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

const QByteArray journalHeader = QByteArrayLiteral("wiro-install-journal 2");
// Journals of earlier versions, kept in the user's data location, are still recovered.
const QByteArray earlierJournalHeader = QByteArrayLiteral("wiro-install-journal 1");
const QString stagingPrefix = QStringLiteral(".wiro-update-staging-");

// Paths and names travel percent-encoded: a record is one line of fields separated by blanks.
QByteArray field(const QString &text)
{
    return QUrl::toPercentEncoding(text);
}

QString unfield(const QByteArray &text)
{
    return QUrl::fromPercentEncoding(text);
}

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

bool lstatOf(const QString &path, struct stat &status)
{
    return ::lstat(encoded(path).constData(), &status) == 0;
}

bool exists(const QString &path)
{
    struct stat status
    {
    };
    return lstatOf(path, status);
}

QString parentOf(const QString &path)
{
    return QFileInfo(path).path();
}

bool isSafeRelative(const QString &relative)
{
    return !relative.isEmpty() && !relative.startsWith(u'/') &&
           !relative.split(u'/').contains(QStringLiteral(".."));
}

// Tests name a step boundary at which the run dies as by a crash (builds with test hooks only).
void crashPoint()
{
#ifdef WIRO_TEST_HOOKS
    static int remaining = qEnvironmentVariableIntValue("WIRO_TEST_KILL_AT_STEP");
    if (remaining > 0 && --remaining == 0)
        ::raise(SIGKILL);
#endif
}

} // namespace

bool InstallJournal::isStagingName(const QString &segment)
{
    return segment.startsWith(stagingPrefix);
}

InstallJournal::InstallJournal(const QString &path, JournalFileSystem &fileSystem)
    : journalPath(path), files(fileSystem)
{
}

InstallJournal::~InstallJournal()
{
    if (descriptor >= 0)
        files.close(descriptor);
}

bool InstallJournal::sync(const QString &directory) const
{
    return files.syncDirectory(encoded(directory));
}

bool InstallJournal::makeDirectories(const QString &path)
{
    if (QFileInfo(path).isDir())
        return true;
    const QString parent = parentOf(path);
    if (parent == path || !makeDirectories(parent))
        return false;
    // Each directory made is flushed into its parent, so that what it will hold is found.
    return (files.mkdir(encoded(path), 0755) == 0 || errno == EEXIST) && sync(parent) &&
           QFileInfo(path).isDir();
}

bool InstallJournal::append(const QByteArray &records)
{
    if (descriptor < 0)
        return false;
    const bool written = files.writeAll(descriptor, records);
    journalSize += records.size();
    const bool durable = written && files.fdatasync(descriptor) == 0;
    crashPoint();
    return durable;
}

bool InstallJournal::create()
{
    if (!makeDirectories(parentOf(journalPath))) {
        error = QStringLiteral("cannot create %1").arg(parentOf(journalPath));
        return false;
    }
    descriptor = files.open(encoded(journalPath), O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0644);
    if (descriptor < 0) {
        error =
            errno == EEXIST
                ? QStringLiteral("an interrupted update was not taken back: %1").arg(journalPath)
                : QStringLiteral("cannot write %1").arg(journalPath);
        return false;
    }
    ownsFile = true;
    journalSize = 0;
    // The journal is found after a power cut only once its directory entry is on disk.
    if (!append(journalHeader + '\n') || !sync(parentOf(journalPath))) {
        error = QStringLiteral("cannot write %1").arg(journalPath);
        return false;
    }
    return true;
}

int InstallJournal::root(const QString &rootPath)
{
    const QString cleaned = QDir::cleanPath(QFileInfo(rootPath).absoluteFilePath());
    for (int i = 0; i < roots.size(); ++i) {
        if (roots.at(i).path == cleaned)
            return i;
    }
    if (descriptor < 0 && !create())
        return -1;
    // A root that does not exist yet (a first plug-in) is made, and stays made.
    if (!makeDirectories(cleaned)) {
        error = QStringLiteral("cannot create %1").arg(cleaned);
        return -1;
    }

    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString staging = cleaned + u'/' + stagingPrefix +
                                QString::number(QRandomGenerator::system()->generate64(), 36);
        if (!append("root " + QByteArray::number(roots.size()) + ' ' + field(cleaned) + ' ' +
                    field(staging) + '\n')) {
            error = QStringLiteral("cannot write %1").arg(journalPath);
            return -1;
        }
        roots.append(Root{cleaned, staging, 0});
        if (files.mkdir(encoded(staging), S_IRWXU) == 0) {
            crashPoint();
            const bool made =
                files.mkdir(encoded(staging + QStringLiteral("/files")), 0700) == 0 &&
                files.mkdir(encoded(staging + QStringLiteral("/backups")), 0700) == 0 &&
                sync(staging) && sync(cleaned);
            if (!made)
                break;
            return static_cast<int>(roots.size() - 1);
        }
        if (errno != EEXIST)
            break;
        // The name is taken: that entry stands for no root of this run.
        roots.last().path.clear();
    }
    error = QStringLiteral("cannot create a staging area in %1").arg(cleaned);
    return -1;
}

QString InstallJournal::newStagingDirectory(int root)
{
    Root &entry = roots[root];
    const QString directory =
        entry.staging + QStringLiteral("/files/") + QString::number(entry.directories++);
    return files.mkdir(encoded(directory), 0700) == 0 ? directory + u'/' : QString();
}

bool InstallJournal::syncStaging(int root) const
{
    const int stagingDescriptor =
        files.open(encoded(roots.at(root).staging), O_RDONLY | O_DIRECTORY);
    const bool synced = stagingDescriptor >= 0 && files.syncfs(stagingDescriptor) == 0;
    if (stagingDescriptor >= 0)
        files.close(stagingDescriptor);
    return synced;
}

QString InstallJournal::targetPath(const Step &step) const
{
    return step.root < 0 ? step.relative : roots.at(step.root).path + u'/' + step.relative;
}

QString InstallJournal::backupPath(const Step &step) const
{
    return roots.at(step.root).staging + QStringLiteral("/backups/") + step.staged;
}

bool InstallJournal::carryOut(const QList<Step> &newSteps, Step &failed)
{
    QList<Step> recorded = newSteps;
    QByteArray records;
    for (Step &step : recorded) {
        switch (step.kind) {
        case Step::MakeDirectory:
            records += "mkdir " + QByteArray::number(step.root) + ' ' + field(step.relative);
            break;
        case Step::MoveAside:
            step.staged = QString::number(backups++);
            records += "aside " + QByteArray::number(step.root) + ' ' + field(step.relative) + ' ' +
                       field(step.staged);
            break;
        case Step::Place:
            records += "place " + QByteArray::number(step.root) + ' ' + field(step.relative) + ' ' +
                       QByteArray::number(quint64(step.device)) + ' ' +
                       QByteArray::number(quint64(step.inode)) + ' ' + field(step.staged);
            break;
        }
        records += '\n';
    }
    if (!append(records)) {
        failed = Step{Step::MakeDirectory, -1, journalPath, QString(), 0, 0};
        return false;
    }
    steps += recorded;

    QStringList touched;
    bool carried = true;
    for (const Step &step : std::as_const(recorded)) {
        const QString target = targetPath(step);
        const QByteArray targetName = encoded(target);
        switch (step.kind) {
        case Step::MakeDirectory:
            carried = files.mkdir(targetName, 0777) == 0;
            break;
        case Step::MoveAside:
            carried = files.rename(targetName, encoded(backupPath(step))) == 0;
            break;
        case Step::Place:
            carried = files.link(encoded(step.staged), targetName) == 0;
            break;
        }
        crashPoint();
        if (!touched.contains(parentOf(target)))
            touched << parentOf(target);
        if (!carried) {
            failed = step;
            break;
        }
    }
    for (const Root &root : std::as_const(roots)) {
        if (!root.path.isEmpty())
            touched << root.staging + QStringLiteral("/backups");
    }
    // A step counts as done once its directory is on disk: nothing recorded later may come
    // before it.
    bool flushed = true;
    for (const QString &directory : std::as_const(touched))
        flushed = sync(directory) && flushed;
    if (carried && !flushed)
        failed = recorded.isEmpty() ? Step{} : recorded.last();
    return carried && flushed;
}

bool InstallJournal::isFileOf(const Step &place, const QString &target) const
{
    struct stat status
    {
    };
    struct stat staged
    {
    };
    if (!lstatOf(target, status))
        return false;
    // The staged file and the placed one are one file, both as they are now; without the
    // staged file (journals of earlier versions), the recorded inode within the root's file
    // system as it is now. The device number is never compared with the recorded one: it can
    // change when the system starts anew.
    if (!place.staged.isEmpty() && lstatOf(place.staged, staged))
        return status.st_ino == staged.st_ino && status.st_dev == staged.st_dev;
    struct stat root
    {
    };
    return lstatOf(roots.at(place.root).path, root) && status.st_ino == place.inode &&
           status.st_dev == root.st_dev;
}

bool InstallJournal::isPlacedByTheRun(const Step &aside, const QString &target) const
{
    for (const Step &other : std::as_const(steps)) {
        if (other.kind == Step::Place && other.root == aside.root &&
            other.relative == aside.relative && isFileOf(other, target))
            return true;
    }
    return false;
}

bool InstallJournal::backupMayReturn(const Step &aside, const QString &target) const
{
    return !exists(target) || isPlacedByTheRun(aside, target);
}

void InstallJournal::undoStep(const Step &step, QStringList &unrestored) const
{
    const QString target = targetPath(step);
    const QByteArray targetName = encoded(target);
    struct stat status
    {
    };
    switch (step.kind) {
    case Step::MakeDirectory:
        if (lstatOf(target, status) && S_ISDIR(status.st_mode) && files.rmdir(targetName) != 0)
            unrestored << target;
        break;
    case Step::MoveAside:
        if (lstatOf(backupPath(step), status) && !S_ISDIR(status.st_mode)) {
            if (!backupMayReturn(step, target)) {
                unrestored << target;
                break;
            }
            // A directory that vanished meanwhile is made again for the file.
            const bool restored = files.rename(encoded(backupPath(step)), targetName) == 0 ||
                                  (errno == ENOENT && QDir().mkpath(parentOf(target)) &&
                                   files.rename(encoded(backupPath(step)), targetName) == 0);
            if (!restored)
                unrestored << target;
        } else if (!exists(target)) {
            unrestored << target; // moved aside, and the backup is gone
        }
        break;
    case Step::Place:
        if (isFileOf(step, target) && files.unlink(targetName) != 0)
            unrestored << target;
        break;
    }
}

QStringList InstallJournal::missingBackups(qsizetype from) const
{
    QStringList missing;
    for (qsizetype i = from; i < steps.size(); ++i) {
        const Step &step = steps.at(i);
        if (step.kind != Step::MoveAside || vanished.contains(roots.at(step.root).path))
            continue;
        struct stat status
        {
        };
        // Only files and links are ever moved aside: a directory there is no backup.
        if (lstatOf(backupPath(step), status) && !S_ISDIR(status.st_mode))
            continue;
        const QString target = targetPath(step);
        // Where the target stands and is not the run's, it was never moved aside.
        if (backupMayReturn(step, target) && !missing.contains(target))
            missing << target;
    }
    return missing;
}

QStringList InstallJournal::undo(qsizetype from)
{
    // A file whose backup is gone keeps what stands in its place: better the new file than none.
    QStringList unrestored = missingBackups(from);
    QStringList touched;
    for (qsizetype i = steps.size() - 1; i >= from; --i) {
        const Step &step = steps.at(i);
        if (step.kind != Step::MakeDirectory && step.root >= 0 &&
            unrestored.contains(targetPath(step)))
            continue;
        // A root made by an earlier version's run holds its staging area: it goes once that
        // is gone.
        if (step.root < 0) {
            madeRoots << step.relative;
            continue;
        }
        if (vanished.contains(roots.at(step.root).path))
            continue;
        undoStep(step, unrestored);
        crashPoint();
        if (!touched.contains(parentOf(targetPath(step))))
            touched << parentOf(targetPath(step));
    }
    // A directory the undo removed (or put a file in place of) needs no flush of its own.
    for (const QString &directory : std::as_const(touched)) {
        struct stat status
        {
        };
        if (lstatOf(directory, status) && S_ISDIR(status.st_mode) && !sync(directory))
            unrestored << directory;
    }
    steps.resize(from);
    return unrestored;
}

InstallJournal::Commit InstallJournal::commit(const Completion &runCompletion)
{
    QByteArray records;
    for (const Completion::Record &record : runCompletion.records)
        records += "record " + QByteArray::number(record.root) + ' ' + field(record.component) +
                   ' ' + QByteArray::number(record.timestamp) + '\n';
    for (auto trust = runCompletion.trust.constBegin(); trust != runCompletion.trust.constEnd();
         ++trust)
        records += "trust " + QByteArray::number(trust.key()) + ' ' +
                   field(QString::fromLatin1(trust.value())) + '\n';
    if (!runCompletion.fixUpDirectory.isEmpty())
        records += "fixup " + field(runCompletion.fixUpDirectory) + '\n';
    const qint64 before = journalSize;
    if (append(records + "commit\n")) {
        committed = true;
        completion = runCompletion;
        return Commit::Committed;
    }
    // The commit may have reached the disk, whole or in part, although its flush failed: it
    // is cut off again before anything is taken back, or the run is left as it stands.
    journalSize = before;
    if (descriptor >= 0 && files.ftruncate(descriptor, before) == 0 &&
        files.fdatasync(descriptor) == 0)
        return Commit::NotCommitted;
    return Commit::Undecided;
}

bool InstallJournal::replaceStateFile(const QString &path, const QByteArray &content)
{
    // Written beside, flushed, renamed into place and its directory flushed: the file is whole,
    // old or new, and there before the journal can go.
    const QString fresh = path + QStringLiteral(".new");
    const int file = makeDirectories(parentOf(path))
                         ? files.open(encoded(fresh), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                         : -1;
    const bool saved = file >= 0 && files.writeAll(file, content) && files.fsync(file) == 0;
    if (file >= 0)
        files.close(file);
    return saved && files.rename(encoded(fresh), encoded(path)) == 0 && sync(parentOf(path));
}

bool InstallJournal::writeRecords()
{
    QMap<int, QList<Completion::Record>> byRoot;
    for (const Completion::Record &record : std::as_const(completion.records))
        byRoot[record.root] << record;
    const auto usable = [this](int root) {
        return root >= 0 && root < roots.size() && !vanished.contains(roots.at(root).path);
    };
    bool written = true;
    for (auto root = byRoot.constBegin(); root != byRoot.constEnd(); ++root) {
        if (!usable(root.key()))
            continue;
        const QString path = InstallationState::recordPath(roots.at(root.key()).path);
        UpdateRecord record;
        // A damaged record is replaced by what this run knows.
        record.read(path);
        for (const Completion::Record &entry : root.value())
            record.set(entry.component, entry.timestamp);
        written = replaceStateFile(path, record.toJson()) && written;
    }
    for (auto trust = completion.trust.constBegin(); trust != completion.trust.constEnd();
         ++trust) {
        if (usable(trust.key()))
            written = replaceStateFile(InstallationState::trustPath(roots.at(trust.key()).path),
                                       trust.value()) &&
                      written;
    }
    return written;
}

bool InstallJournal::complete(const FixUp &fixUp)
{
    const bool recorded = writeRecords();
    if (!fixedUp && !completion.fixUpDirectory.isEmpty()) {
        if (fixUp)
            fixUp(completion.fixUpDirectory);
        fixedUp = true;
        append("fixed\n");
    }
    if (!recorded) {
        error = QStringLiteral("cannot write the record of installed updates");
        return false;
    }
    return true;
}

bool InstallJournal::removeTree(const QString &path) const
{
    const QByteArray name = encoded(path);
    // A link or a file at the path is removed as it stands; a directory is never entered
    // through a link.
    QList<DirectoryListing::Entry> entries;
    if (!DirectoryListing::read(name, entries, false))
        return errno == ENOENT || ((errno == ENOTDIR || errno == ELOOP) && files.unlink(name) == 0);
    bool removed = true;
    QList<QByteArray> nonDirectories;
    for (const DirectoryListing::Entry &entry : std::as_const(entries)) {
        if (entry.type == DT_DIR || entry.type == DT_UNKNOWN)
            removed = removeTree(path + u'/' + QFile::decodeName(entry.name)) && removed;
        else
            nonDirectories << name + '/' + entry.name;
    }
    for (const int unlinkError : files.unlinkEach(nonDirectories))
        removed = unlinkError == 0 && removed;
    return removed && files.rmdir(name) == 0;
}

void InstallJournal::finish()
{
    for (const Root &root : std::as_const(roots)) {
        // A staging name that was taken already is not this run's; a vanished root is gone.
        if (root.path.isEmpty() || vanished.contains(root.path))
            continue;
        removeTree(root.staging);
        crashPoint();
        sync(root.path);
    }
    for (const QString &directory : std::as_const(madeRoots)) {
        files.rmdir(encoded(directory));
        sync(parentOf(directory));
    }
    madeRoots.clear();
    if (descriptor >= 0) {
        files.close(descriptor);
        descriptor = -1;
    }
    // Only a journal of this run, or the one being recovered: never another run's.
    if (ownsFile) {
        if (vanished.isEmpty()) {
            files.unlink(encoded(journalPath));
            sync(parentOf(journalPath));
        } else {
            putAside();
        }
        ownsFile = false;
    }
    roots.clear();
    steps.clear();
    backups = 0;
    committed = false;
    fixedUp = false;
    completion = Completion();
}

void InstallJournal::putAside()
{
    for (int number = 1;; ++number) {
        const QString aside = journalPath + QStringLiteral(".set-aside-%1").arg(number);
        if (exists(aside))
            continue;
        if (files.rename(encoded(journalPath), encoded(aside)) == 0) {
            setAside = aside;
            sync(parentOf(journalPath));
        }
        return;
    }
}

bool InstallJournal::load()
{
    loaded = false;
    QFile file(journalPath);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1").arg(journalPath);
        return false;
    }
    const QByteArray content = file.readAll();
    // Cut off within its first line: the run had not begun to change anything.
    const QByteArray firstLine = journalHeader + '\n';
    if (firstLine.startsWith(content) || (earlierJournalHeader + '\n').startsWith(content)) {
        files.unlink(encoded(journalPath));
        sync(parentOf(journalPath));
        return true;
    }
    QList<QByteArray> lines = content.split('\n');
    // The last piece has no line end: a record cut short by the crash, which never took effect.
    lines.removeLast();
    if (lines.isEmpty() ||
        (lines.first() != journalHeader && lines.first() != earlierJournalHeader)) {
        error = QStringLiteral("%1 is not an installation journal").arg(journalPath);
        return false;
    }
    roots.clear();
    steps.clear();
    completion = Completion();
    for (qsizetype number = 1; number < lines.size(); ++number) {
        const QList<QByteArray> words = lines.at(number).split(' ');
        const QByteArray &kind = words.first();
        bool indexRead = false;
        const int index = words.value(1).toInt(&indexRead);
        const bool rootKnown = indexRead && index >= 0 && index < roots.size();
        bool understood = true;
        bool relativeSafe = true;
        if (kind == "root" && words.size() == 4 && indexRead && index == roots.size()) {
            roots.append(Root{unfield(words.at(2)), unfield(words.at(3)), 0});
            understood = QFileInfo(roots.last().path).isAbsolute() &&
                         parentOf(roots.last().staging) == roots.last().path &&
                         isStagingName(QFileInfo(roots.last().staging).fileName());
        } else if (kind == "mkdir" && words.size() == 3 &&
                   (rootKnown || (indexRead && index == -1))) {
            steps.append(Step{Step::MakeDirectory, index, unfield(words.at(2)), QString(), 0, 0});
            relativeSafe = index < 0 || isSafeRelative(steps.last().relative);
        } else if (kind == "aside" && words.size() == 4 && rootKnown) {
            steps.append(
                Step{Step::MoveAside, index, unfield(words.at(2)), unfield(words.at(3)), 0, 0});
            relativeSafe = isSafeRelative(steps.last().relative) &&
                           isSafeRelative(steps.last().staged) &&
                           !steps.last().staged.contains(u'/');
        } else if (kind == "place" && (words.size() == 5 || words.size() == 6) && rootKnown) {
            bool deviceRead = false, inodeRead = false;
            steps.append(Step{Step::Place, index, unfield(words.at(2)), unfield(words.value(5)),
                              static_cast<dev_t>(words.at(3).toULongLong(&deviceRead)),
                              static_cast<ino_t>(words.at(4).toULongLong(&inodeRead))});
            understood = deviceRead && inodeRead;
            // A staged file lies in the root's staging area, and nowhere else.
            const QString staged = steps.last().staged;
            const QString stagedFiles = roots.at(index).staging + QStringLiteral("/files/");
            relativeSafe = isSafeRelative(steps.last().relative) &&
                           (staged.isEmpty() || (staged.startsWith(stagedFiles) &&
                                                 isSafeRelative(staged.mid(stagedFiles.size()))));
        } else if (kind == "record" && words.size() == 4 && rootKnown) {
            bool timestampRead = false;
            completion.records.append(
                {index, unfield(words.at(2)),
                 static_cast<unsigned int>(words.at(3).toULongLong(&timestampRead))});
            understood = timestampRead && words.at(3).toULongLong() <= 0xffffffffULL;
        } else if (kind == "trust" && words.size() == 3 && rootKnown) {
            completion.trust.insert(index, unfield(words.at(2)).toLatin1());
        } else if (kind == "fixup" && words.size() == 2) {
            completion.fixUpDirectory = unfield(words.at(1));
        } else if (kind == "commit" && words.size() == 1) {
            committed = true;
        } else if (kind == "fixed" && words.size() == 1 && committed) {
            fixedUp = true;
        } else {
            understood = false;
        }
        if (!understood || !relativeSafe) {
            error = QStringLiteral("line %1 of %2 cannot be understood")
                        .arg(QString::number(number + 1), journalPath);
            return false;
        }
    }
    loaded = true;
    return true;
}

QStringList InstallJournal::rootPaths() const
{
    QStringList paths;
    for (const Root &root : roots) {
        if (!root.path.isEmpty())
            paths << root.path;
    }
    return paths;
}

QStringList InstallJournal::unrecoverable() const
{
    QStringList problems;
    const QStringList missing = missingBackups();
    if (!missing.isEmpty())
        problems << QStringLiteral("the backup of %1 is missing")
                        .arg(missing.join(QStringLiteral(", ")));
    for (const Step &step : steps) {
        if (step.kind != Step::MoveAside || vanished.contains(roots.at(step.root).path))
            continue;
        const QString target = targetPath(step);
        struct stat status
        {
        };
        // The backup would go back over something that is not the run's.
        if (lstatOf(backupPath(step), status) && !S_ISDIR(status.st_mode) &&
            !backupMayReturn(step, target))
            problems << QStringLiteral("%1 was changed after the interrupted update").arg(target);
    }
    problems.removeDuplicates();
    return problems;
}

InstallJournal::Recovery InstallJournal::recover(const FixUp &fixUp)
{
    if (!loaded)
        return Recovery::NothingToDo;
    ownsFile = true;
    // A root that is gone (an installation moved or deleted since) holds nothing of the run
    // to take back, and nothing may be made there.
    vanished.clear();
    for (const Root &root : std::as_const(roots)) {
        if (!root.path.isEmpty() && !QFileInfo(root.path).isDir())
            vanished << root.path;
    }

    if (committed) {
        if (!complete(fixUp))
            return Recovery::Failed;
        finish();
        return Recovery::Completed;
    }
    const QStringList problems = unrecoverable();
    if (!problems.isEmpty()) {
        ownsFile = false;
        error = problems.join(QStringLiteral(", "));
        return Recovery::Failed;
    }
    const QStringList unrestored = undo();
    if (!unrestored.isEmpty()) {
        ownsFile = false;
        error =
            QStringLiteral("%1 could not be put back").arg(unrestored.join(QStringLiteral(", ")));
        return Recovery::Failed;
    }
    finish();
    return Recovery::TakenBack;
}
