#pragma once

#include <QString>
#include <QStringList>

// Builds an update package from a directory, as the updater installs it: a deflated ZIP
// archive of every file below the source directory, with a manifest at the archive's root
// named after the archive (N.xml for N.zip) that adds each file and removes the listed paths.
// Given the tree of the version it updates, it builds a delta package instead: only the files
// whose bytes differ from that tree's, or that it lacks, and the removal of the files that only
// that tree has. Every updater installs a delta like any package.
class PackageBuilder
{
public:
    QString project;
    QString name;
    QString type;
    QString sourceDir;
    // The archive to write; its name must end with ".zip".
    QString output;
    // Paths relative to the installation directory that the package removes.
    QStringList removals;
    // The tree of the version that a delta package updates; empty for a full package.
    QString previousDir;

    // Writes the archive; false with errorString() set when the input is unusable or the
    // archive cannot be written. A failed build leaves no archive behind.
    bool build();
    const QString &errorString() const { return error; }

private:
    bool collectFiles(QStringList &files);
    bool leaveOutUnchanged(QStringList &files);
    bool checkInstallable(const QString &relativePath, const QString &what);
    QByteArray manifest(const QStringList &files) const;
    bool writeArchive(const QStringList &files, const QByteArray &manifestText,
                      const QString &manifestEntry);
    bool fail(const QString &message);

    QString error;
    // sourceDir and output as absolute paths, fixed at the start of a build.
    QString sourceRoot;
    QString archivePath;
};
