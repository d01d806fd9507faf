#include "InstallJournal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

const QByteArray journalHeader = QByteArrayLiteral("wiro-install-journal 1");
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

// Whether records, files and directories are flushed to disk; fuzz targets run without.
bool syncing = true;

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

bool lstatOf(const QString &path, struct stat &status)
{
    return ::lstat(encoded(path).constData(), &status) == 0;
}

void syncDirectory(const QString &path)
{
    if (!syncing)
        return;
    const int descriptor = ::open(encoded(path).constData(), O_RDONLY | O_DIRECTORY);
    if (descriptor >= 0) {
        ::fsync(descriptor);
        ::close(descriptor);
    }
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

QString parentOf(const QString &path)
{
    return QFileInfo(path).path();
}

} // namespace

QString InstallJournal::pathIn(const UserLocations &locations)
{
    return locations.data() + QStringLiteral("/wiro-updater/install-journal");
}

void InstallJournal::setSyncing(bool flushToDisk)
{
    syncing = flushToDisk;
}

bool InstallJournal::isStagingName(const QString &segment)
{
    return segment.startsWith(stagingPrefix);
}

InstallJournal::InstallJournal(const QString &path) : journalPath(path)
{
}

InstallJournal::~InstallJournal()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

bool InstallJournal::append(const QByteArray &records)
{
    if (descriptor < 0)
        return false;
    for (qsizetype written = 0; written < records.size();) {
        const ssize_t result = ::write(descriptor, records.constData() + written,
                                       static_cast<size_t>(records.size() - written));
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return false;
        written += result;
    }
    const bool durable = !syncing || ::fdatasync(descriptor) == 0;
    crashPoint();
    return durable;
}

int InstallJournal::root(const QString &rootPath)
{
    const QString cleaned = QDir::cleanPath(QFileInfo(rootPath).absoluteFilePath());
    for (int i = 0; i < roots.size(); ++i) {
        if (roots.at(i).path == cleaned)
            return i;
    }
    if (descriptor < 0) {
        QDir().mkpath(parentOf(journalPath));
        descriptor = ::open(encoded(journalPath).constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
        if (descriptor < 0) {
            error = errno == EEXIST ? QStringLiteral("an interrupted update was not taken back: %1")
                                          .arg(journalPath)
                                    : QStringLiteral("cannot write %1").arg(journalPath);
            return -1;
        }
        ownsFile = true;
        if (!append(journalHeader + '\n')) {
            error = QStringLiteral("cannot write %1").arg(journalPath);
            return -1;
        }
        syncDirectory(parentOf(journalPath));
    }

    // A root that does not exist yet (a first plug-in) is made first, recorded as any step.
    QList<Step> parents;
    for (QString missing = cleaned; !QFileInfo::exists(missing) && missing != parentOf(missing);
         missing = parentOf(missing))
        parents.prepend(Step{Step::MakeDirectory, -1, missing, QString(), 0, 0});
    Step failed;
    if (!parents.isEmpty() && !carryOut(parents, failed)) {
        error = QStringLiteral("cannot create %1").arg(targetPath(failed));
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
        if (::mkdir(encoded(staging).constData(), S_IRWXU) == 0) {
            crashPoint();
            const bool made = QDir().mkdir(staging + QStringLiteral("/files")) &&
                              QDir().mkdir(staging + QStringLiteral("/backups"));
            syncDirectory(cleaned);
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
    return QDir().mkdir(directory) ? directory + u'/' : QString();
}

bool InstallJournal::syncStaging(int root) const
{
    if (!syncing)
        return true;
    const int stagingDescriptor = ::open(encoded(roots.at(root).staging).constData(), O_RDONLY);
    const bool synced = stagingDescriptor >= 0 && ::syncfs(stagingDescriptor) == 0;
    if (stagingDescriptor >= 0)
        ::close(stagingDescriptor);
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
                       QByteArray::number(quint64(step.inode));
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
            carried = ::mkdir(targetName.constData(), 0777) == 0;
            break;
        case Step::MoveAside:
            carried = ::rename(targetName.constData(), encoded(backupPath(step)).constData()) == 0;
            break;
        case Step::Place:
            carried = ::link(encoded(step.staged).constData(), targetName.constData()) == 0;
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
    for (const Root &root : std::as_const(roots))
        touched << root.staging + QStringLiteral("/backups");
    for (const QString &directory : std::as_const(touched))
        syncDirectory(directory);
    return carried;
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
        if (lstatOf(target, status) && S_ISDIR(status.st_mode) &&
            ::rmdir(targetName.constData()) != 0)
            unrestored << target;
        break;
    case Step::MoveAside:
        if (lstatOf(backupPath(step), status) && !S_ISDIR(status.st_mode)) {
            // A directory that vanished meanwhile is made again for the file.
            const bool restored =
                ::rename(encoded(backupPath(step)).constData(), targetName.constData()) == 0 ||
                (errno == ENOENT && QDir().mkpath(parentOf(target)) &&
                 ::rename(encoded(backupPath(step)).constData(), targetName.constData()) == 0);
            if (!restored)
                unrestored << target;
        } else if (!lstatOf(target, status)) {
            unrestored << target; // moved aside, and the backup is gone
        }
        break;
    case Step::Place:
        if (lstatOf(target, status) && status.st_dev == step.device &&
            status.st_ino == step.inode && ::unlink(targetName.constData()) != 0)
            unrestored << target;
        break;
    }
}

QStringList InstallJournal::undo(qsizetype from)
{
    // A file whose backup is gone keeps what stands in its place: better the new file than none.
    QStringList unrestored = missingBackups(from);
    QStringList touched;
    for (qsizetype i = steps.size() - 1; i >= from; --i) {
        if (steps.at(i).kind != Step::MakeDirectory && unrestored.contains(targetPath(steps.at(i))))
            continue;
        // A root made by the run holds its staging area: it goes once that is gone.
        if (steps.at(i).root < 0) {
            madeRoots << steps.at(i).relative;
            continue;
        }
        undoStep(steps.at(i), unrestored);
        crashPoint();
        if (!touched.contains(parentOf(targetPath(steps.at(i)))))
            touched << parentOf(targetPath(steps.at(i)));
    }
    for (const QString &directory : std::as_const(touched))
        syncDirectory(directory);
    steps.resize(from);
    return unrestored;
}

bool InstallJournal::commit()
{
    committed = append("commit\n");
    return committed;
}

void InstallJournal::finish()
{
    for (const Root &root : std::as_const(roots)) {
        if (root.path.isEmpty())
            continue; // a staging name that was taken already: not this run's
        QDir(root.staging).removeRecursively();
        crashPoint();
        syncDirectory(root.path);
    }
    for (const QString &directory : std::as_const(madeRoots)) {
        ::rmdir(encoded(directory).constData());
        syncDirectory(parentOf(directory));
    }
    madeRoots.clear();
    if (descriptor >= 0) {
        ::close(descriptor);
        descriptor = -1;
    }
    // Only a journal of this run, or the one being recovered: never another run's.
    if (ownsFile) {
        QFile::remove(journalPath);
        syncDirectory(parentOf(journalPath));
        ownsFile = false;
    }
    roots.clear();
    steps.clear();
    backups = 0;
    committed = false;
}

bool InstallJournal::load()
{
    QFile file(journalPath);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1").arg(journalPath);
        return false;
    }
    QList<QByteArray> lines = file.readAll().split('\n');
    // The last piece has no line end: a record cut short by the crash, which never took effect.
    lines.removeLast();
    if (lines.isEmpty() || lines.first() != journalHeader) {
        error = QStringLiteral("%1 is not an installation journal").arg(journalPath);
        return false;
    }
    for (qsizetype number = 1; number < lines.size(); ++number) {
        const QList<QByteArray> words = lines.at(number).split(' ');
        const QByteArray &kind = words.first();
        bool indexRead = false;
        const int index = words.value(1).toInt(&indexRead);
        const bool rootKnown = indexRead && index >= 0 && index < roots.size();
        bool understood = true;
        if (kind == "root" && words.size() == 4 && indexRead && index == roots.size()) {
            roots.append(Root{unfield(words.at(2)), unfield(words.at(3)), 0});
        } else if (kind == "mkdir" && words.size() == 3 &&
                   (rootKnown || (indexRead && index == -1))) {
            steps.append(Step{Step::MakeDirectory, index, unfield(words.at(2)), QString(), 0, 0});
        } else if (kind == "aside" && words.size() == 4 && rootKnown) {
            steps.append(
                Step{Step::MoveAside, index, unfield(words.at(2)), unfield(words.at(3)), 0, 0});
        } else if (kind == "place" && words.size() == 5 && rootKnown) {
            bool deviceRead = false, inodeRead = false;
            steps.append(Step{Step::Place, index, unfield(words.at(2)), QString(),
                              static_cast<dev_t>(words.at(3).toULongLong(&deviceRead)),
                              static_cast<ino_t>(words.at(4).toULongLong(&inodeRead))});
            understood = deviceRead && inodeRead;
        } else if (kind == "commit" && words.size() == 1) {
            committed = true;
        } else {
            understood = false;
        }
        const bool relativeSafe =
            steps.isEmpty() || steps.last().root < 0 ||
            (!steps.last().relative.startsWith(u'/') &&
             !steps.last().relative.split(u'/').contains(QStringLiteral("..")));
        if (!understood || !relativeSafe) {
            error = QStringLiteral("line %1 of %2 cannot be understood")
                        .arg(QString::number(number + 1), journalPath);
            return false;
        }
    }
    return true;
}

QStringList InstallJournal::missingBackups(qsizetype from) const
{
    QStringList missing;
    for (qsizetype i = from; i < steps.size(); ++i) {
        const Step &step = steps.at(i);
        if (step.kind != Step::MoveAside)
            continue;
        struct stat status
        {
        };
        // Only files and links are ever moved aside: a directory there is no backup.
        if (lstatOf(backupPath(step), status) && !S_ISDIR(status.st_mode))
            continue;
        const QString target = targetPath(step);
        bool placed = false;
        if (lstatOf(target, status)) {
            for (const Step &other : std::as_const(steps))
                placed = placed || (other.kind == Step::Place && other.root == step.root &&
                                    other.relative == step.relative &&
                                    other.device == status.st_dev && other.inode == status.st_ino);
            if (!placed)
                continue; // never moved aside
        }
        if (!missing.contains(target))
            missing << target;
    }
    return missing;
}

InstallJournal::Recovery InstallJournal::recover()
{
    if (!QFileInfo(journalPath).isSymLink() && !QFileInfo::exists(journalPath))
        return Recovery::NothingToDo;
    if (!load())
        return Recovery::Failed;
    ownsFile = true;
    if (committed) {
        finish();
        return Recovery::Completed;
    }
    const QStringList missing = missingBackups();
    if (!missing.isEmpty()) {
        error =
            QStringLiteral("the backup of %1 is missing").arg(missing.join(QStringLiteral(", ")));
        return Recovery::Failed;
    }
    const QStringList unrestored = undo();
    if (!unrestored.isEmpty()) {
        error =
            QStringLiteral("%1 could not be put back").arg(unrestored.join(QStringLiteral(", ")));
        return Recovery::Failed;
    }
    finish();
    return Recovery::TakenBack;
}
