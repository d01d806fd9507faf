#pragma once

#include <QString>

#include <sys/types.h>

#include <ctime>

// Tells the update server when the release it serves may have changed. A release root holds
// its descriptions itself, or in the directory that "current" names there, which a publisher
// switches as a whole. The root and the directory of descriptions are watched with inotify,
// which costs one read per query; the identity of "current" is also checked once a second, for
// file systems whose changes inotify does not see (NFS).
class ReleaseWatch
{
public:
    explicit ReleaseWatch(const QString &releaseRoot);
    ~ReleaseWatch();
    ReleaseWatch(const ReleaseWatch &) = delete;
    ReleaseWatch &operator=(const ReleaseWatch &) = delete;

    // The directory to read the descriptions from now; changes from here on count. Call it
    // before reading them, so that a change while they are read is not missed.
    QString descriptionsDirectory();
    // Whether the descriptions may have changed since descriptionsDirectory().
    bool changed();
    // Counts the descriptions as changed until the next descriptionsDirectory(): reading them
    // failed.
    void markChanged() { dirty = true; }

private:
    struct Identity
    {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        timespec changedAt{};
        bool operator==(const Identity &other) const;
    };

    Identity currentIdentity() const;
    void readEvents();
    void watchDescriptions(const QString &directory);

    QString root;
    int events = -1;
    int rootWatch = -1;
    int descriptionsWatch = -1;
    QString watchedDirectory;
    bool dirty = true;
    Identity current;
    qint64 nextIdentityCheckMs = 0;
};
