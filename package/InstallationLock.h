#pragma once

#include <QList>
#include <QString>

// Keeps other runs of the updater away from the installations that this run may change: an
// exclusive lock (flock) on a file in each installation's state directory, which the kernel
// releases when the process ends, however it ends. The locks are held as long as the object.
class InstallationLock
{
public:
    // How long lock() waits, by default, for another run to let go.
    static constexpr int defaultWaitMs = 5000;

    InstallationLock() = default;
    ~InstallationLock();
    InstallationLock(const InstallationLock &) = delete;
    InstallationLock &operator=(const InstallationLock &) = delete;

    // Locks the installation at root, an existing directory, making its state directory when it
    // is missing, and waiting up to waitMs while another run holds it. False when another run held
    // it all that time (isHeldElsewhere()) or it cannot be locked at all; errorString() says
    // which. An installation locked already is locked again at once.
    bool lock(const QString &root, int waitMs = defaultWaitMs);
    bool holds(const QString &root) const;
    // Whether the last lock() failed because another run holds the installation.
    bool isHeldElsewhere() const { return heldElsewhere; }
    const QString &errorString() const { return error; }

private:
    struct Held
    {
        QString root;
        int descriptor;
    };

    QList<Held> held;
    bool heldElsewhere = false;
    QString error;
};
