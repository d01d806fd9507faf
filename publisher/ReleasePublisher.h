#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Publishes a release into a release root as a whole, for the update server to switch to at
// once. The root holds the packages, "releases/r-*" directories of descriptions, and
// "current", a symbolic link to the release being served:
//
//   1. the packages of the staging directory are copied into the root, each checked against
//      its seal; a package is never written over one of the same name with other bytes,
//      since a live release may name it (the same bytes are taken as published already);
//   2. the descriptions go into a new release directory of their own, byte for byte;
//   3. one rename of a new link over "current" switches the release;
//   4. releases other than the new one and the one before it are removed, with the packages
//      that no kept release names: clients that were answered from the release before still
//      find its packages.
//
// Every file is flushed to disk before the switch, and each step goes through a hidden name
// that the server never serves. Publishers take turns by a lock in the root.
class ReleasePublisher
{
public:
    explicit ReleasePublisher(const QString &releaseRoot);
    ~ReleasePublisher();
    ReleasePublisher(const ReleasePublisher &) = delete;
    ReleasePublisher &operator=(const ReleasePublisher &) = delete;

    // Publishes the descriptions ("*.release") and packages of the staging directory as the
    // current release. False with errorString() set, the release served unchanged.
    bool publish(const QString &stagingDirectory);
    const QString &errorString() const { return error; }
    // What publish() did, a line per step, for the publisher to read.
    const QStringList &report() const { return lines; }

private:
    struct Component
    {
        QString description;
        QString label;
        QString package;
        QByteArray sealedSha256;
        qint64 sealedSize = -1;
    };

    bool readStaging(const QString &staging, QList<Component> &components);
    bool placePackage(const QString &staging, const Component &component);
    bool writeRelease(const QString &staging, const QList<Component> &components,
                      QString &releaseName);
    bool switchTo(const QString &releaseName, QString &previous);
    void prune(const QString &current, const QString &previous);
    QStringList packagesOf(const QString &releaseName) const;
    bool fail(const QString &message);

    QString root;
    int rootDescriptor = -1;
    QString error;
    QStringList lines;
};
