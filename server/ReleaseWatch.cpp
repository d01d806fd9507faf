/*
 * Decides whether the served release descriptions may have changed, from inotify events on the
 * release root and on the directory of descriptions, and from a once-a-second comparison of the
 * lstat identity of "current". descriptionsDirectory() clears the shared dirty flag, records that
 * identity and moves the second watch to the directory it returns. changed() drains pending events
 * without blocking and, once the interval is up, compares identities. Anything seen sets dirty,
 * which stays set until the next descriptionsDirectory().
 */
#include "ReleaseWatch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace {

// IN_ONLYDIR makes adding a watch fail on a path that is not a directory; the self events, and
// IN_IGNORED which the kernel always sends, tell that a watch is gone.
constexpr uint32_t watchedChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr qint64 identityCheckMs = 1000;

qint64 monotonicMs()
{
    timespec now{};
    // A coarse clock is enough here: it only spaces identity checks a second apart.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

// Two missing entries compare equal, since every field keeps its default; ctime makes a changed
// entry with the same inode count too.
bool ReleaseWatch::Identity::operator==(const Identity &other) const
{
    return exists == other.exists && device == other.device && inode == other.inode &&
           changedAt.tv_sec == other.changedAt.tv_sec &&
           changedAt.tv_nsec == other.changedAt.tv_nsec;
}

ReleaseWatch::ReleaseWatch(const QString &releaseRoot)
    : root(QDir(releaseRoot).absolutePath()), events(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    // When inotify_init1 fails, events stays negative and no watch exists; changed() then reports
    // a change at every identity check.
    if (events >= 0)
        rootWatch = inotify_add_watch(events, QFile::encodeName(root).constData(), watchedChanges);
}

ReleaseWatch::~ReleaseWatch()
{
    if (events >= 0)
        ::close(events);
}

ReleaseWatch::Identity ReleaseWatch::currentIdentity() const
{
    struct stat status
    {
    };
    Identity identity;
    // lstat, so the identity is that of the link itself, and a switched link differs even when its
    // targets look alike; a missing "current" gives the default identity.
    if (::lstat(QFile::encodeName(root + QStringLiteral("/current")).constData(), &status) != 0)
        return identity;
    identity.exists = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.changedAt = status.st_ctim;
    return identity;
}

QString ReleaseWatch::descriptionsDirectory()
{
    // Events read here are dropped with dirty, since the descriptions are about to be read anyway;
    // only what comes after counts.
    readEvents();
    dirty = false;
    current = currentIdentity();
    nextIdentityCheckMs = monotonicMs() + identityCheckMs;
    const QFileInfo currentRelease(root + QStringLiteral("/current"));
    // isDir follows the link, and the canonical path puts the watch on the real directory; without
    // a directory there, the root holds the descriptions.
    QString directory = currentRelease.isDir() ? currentRelease.canonicalFilePath() : root;
    watchDescriptions(directory);
    return directory;
}

void ReleaseWatch::watchDescriptions(const QString &directory)
{
    if (events < 0 || (directory == watchedDirectory && descriptionsWatch >= 0))
        return;
    // When the descriptions live in the root, inotify gives the same watch descriptor for it
    // again, so removing it would also drop the root watch.
    if (descriptionsWatch >= 0 && descriptionsWatch != rootWatch)
        inotify_rm_watch(events, descriptionsWatch);
    descriptionsWatch =
        inotify_add_watch(events, QFile::encodeName(directory).constData(), watchedChanges);
    watchedDirectory = directory;
}

bool ReleaseWatch::changed()
{
    if (!dirty)
        readEvents();
    if (!dirty && monotonicMs() >= nextIdentityCheckMs) {
        nextIdentityCheckMs = monotonicMs() + identityCheckMs;
        dirty = !(currentIdentity() == current);
        // Without inotify or with a watch lost, every identity check reports a change, so the
        // release is reread about once a second.
        if (events < 0 || rootWatch < 0 || descriptionsWatch < 0)
            dirty = true;
    }
    return dirty;
}

void ReleaseWatch::readEvents()
{
    if (events < 0)
        return;
    // Room for at least 16 events with the longest names; the descriptor is nonblocking, so an
    // empty queue ends the loop with -1.
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        const ssize_t length = ::read(events, buffer, sizeof buffer);
        if (length <= 0)
            return;
        for (ssize_t at = 0; at < length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            // Each event is its header followed by len bytes of name, padded.
            at += ssize_t(sizeof(inotify_event) + event->len);
            const QByteArray name(event->len > 0 ? event->name : "");
            const bool overflow = (event->mask & IN_Q_OVERFLOW) != 0;
            // Events of a watch given up before say nothing about what is read now.
            if (!overflow && event->wd != rootWatch && event->wd != descriptionsWatch)
                continue;
            dirty = dirty || overflow ||
                    (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0 ||
                    name.endsWith(".release") || (event->wd == rootWatch && name == "current");
            // IN_IGNORED means the kernel dropped the watch; forgetting its descriptor makes
            // changed() report a change and lets watchDescriptions() add it again.
            if (event->mask & IN_IGNORED) {
                if (event->wd == rootWatch)
                    rootWatch = -1;
                if (event->wd == descriptionsWatch)
                    descriptionsWatch = -1;
            }
        }
    }
}
