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
#include <unistd.h>

#include <cerrno>

namespace {

QString cleaned(const QString &root)
{
    return QDir::cleanPath(QDir(root).absolutePath());
}

// The lock file in the state directory; the root directory itself when the state directory
// cannot be made (a user who may not change the installation can still lock it).
int openLockTarget(const QString &root)
{
    QDir().mkpath(InstallationState::directory(root));
    const QByteArray lockFile = QFile::encodeName(InstallationState::lockPath(root));
    int descriptor = ::open(lockFile.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0)
        descriptor = ::open(lockFile.constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        descriptor =
            ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return descriptor;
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
    const int descriptor = QFileInfo(path).isDir() ? openLockTarget(path) : -1;
    if (descriptor < 0) {
        error = translated("translation", "The installation %1 cannot be locked against other "
                                          "runs of the updater.")
                    .arg(path);
        return false;
    }
    QElapsedTimer waited;
    waited.start();
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited.elapsed() >= waitMs) {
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
    held.append({path, descriptor});
    return true;
}
