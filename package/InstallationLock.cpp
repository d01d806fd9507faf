/*
 * Locks installations against other runs of the updater. lock() cleans the root's path, asks
 * openLockTarget for a descriptor to flock, and retries a non-blocking exclusive flock every 50 ms
 * until it succeeds or waitMs runs out. Each lock taken stays in held with its open descriptor, so
 * a second lock() of the same root returns at once, and the destructor closes every descriptor,
 * which releases the locks. A failure leaves its reason in error, and heldElsewhere tells
 * contention apart from the other failures.
 */
#include "InstallationLock.h"

#include "catalogue/translated.h"
#include "package/InstallationState.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Made absolute and cleaned as text only: "/opt/app/", "/opt/app/." and "/opt/app" give one key,
// but two paths that reach a root through different symbolic links stay different.
QString cleaned(const QString &root)
{
    return QDir::cleanPath(QDir(root).absolutePath());
}

// The lock file in the state directory; the root directory itself when the state directory
// cannot be made (a user who may not change the installation can still lock it). A state
// directory or a lock file that is a link, or something else in a directory's place, is
// refused: state is never kept where a link leads (planted is then set).
int openLockTarget(const QString &root, bool &planted)
{
    const QByteArray state = QFile::encodeName(InstallationState::directory(root));
    ::mkdir(state.constData(), 0755);
    struct stat status
    {
    };
    // lstat does not follow links, so a state directory that is a link, or a file, counts as
    // planted. A state directory that does not exist makes lstat fail, and the code falls through
    // to the root.
    if (::lstat(state.constData(), &status) == 0 && !S_ISDIR(status.st_mode)) {
        planted = true;
        return -1;
    }
    const int directory =
        ::open(state.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory >= 0) {
        int descriptor =
            ::openat(directory, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        // ELOOP under O_NOFOLLOW means the lock file is a symbolic link. Other failures, such as a
        // missing write permission, retry read-only: flock takes an exclusive lock on a read-only
        // descriptor too.
        if (descriptor < 0 && errno == ELOOP)
            planted = true;
        else if (descriptor < 0)
            descriptor = ::openat(directory, "lock", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        ::close(directory);
        if (descriptor >= 0 || planted)
            return descriptor;
    }
    // Reached when neither the state directory nor a lock file in it can be opened and nothing
    // planted was found.
    return ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

InstallationLock::~InstallationLock()
{
    for (const Held &lock : std::as_const(held))
        ::close(lock.descriptor);
}

bool InstallationLock::holds(const QString &root) const
{
    const QString path = cleaned(root);
    for (const Held &lock : held) {
        if (lock.root == path)
            return true;
    }
    return false;
}

bool InstallationLock::lock(const QString &root, int waitMs)
{
    heldElsewhere = false;
    error.clear();
    const QString path = cleaned(root);
    if (holds(path))
        return true;
    bool planted = false;
    // A root that is not an existing directory gets no descriptor and fails below as one that
    // cannot be locked.
    const int descriptor = QFileInfo(path).isDir() ? openLockTarget(path, planted) : -1;
    if (planted) {
        error = translated("translation",
                           "The state directory of the installation %1, or its lock, is a "
                           "symbolic link or stands where a directory belongs: the updater does "
                           "not keep its state there. Remove %2 and start the updater again.")
                    .arg(path, InstallationState::directory(path));
        return false;
    }
    if (descriptor < 0) {
        error = translated("translation", "The installation %1 cannot be locked against other "
                                          "runs of the updater.")
                    .arg(path);
        return false;
    }
    QElapsedTimer waited;
    waited.start();
    // Non-blocking, so the wait is bounded: with the default 5000 ms that is about a hundred tries
    // 50 ms apart, and a waitMs of 0 allows a single try. EINTR is retried like contention.
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited.elapsed() >= waitMs) {
            // Only contention that lasts the whole wait counts as held elsewhere. Any other errno
            // reports that the installation cannot be locked.
            heldElsewhere = errno == EWOULDBLOCK;
            error = heldElsewhere
                        ? translated("translation",
                                     "Another update of %1 is running. Try again when it "
                                     "has finished.")
                              .arg(path)
                        : translated("translation", "The installation %1 cannot be locked "
                                                    "against other runs of the updater.")
                              .arg(path);
            ::close(descriptor);
            return false;
        }
        QThread::msleep(50);
    }
    // The descriptor must stay open while the object lives, because closing it releases the lock.
    held.append({path, descriptor});
    return true;
}
