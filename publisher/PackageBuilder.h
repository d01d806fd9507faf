#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

// Builds an update package from a directory, as the updater installs it: a deflated ZIP
// archive of every file below the source directory, with a manifest at the archive's root
// named after the archive (N.xml for N.zip) that adds each file and removes the listed paths.
// Given the tree of the version it updates, it builds a delta package instead: only the files
// whose bytes differ from that tree's, or that it lacks, and the removal of the files that only
// that tree has. Every updater installs a delta like any package. A delta with patches carries a
// changed file, where that is smaller, as a binary patch against the former file (FilePatch)
// under PatchFormat::directory, named in the manifest with the SHA-256 of the file it
// applies to and of the result; only updaters that announce patches can install it.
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
    // Whether a delta carries changed files as patches, where a patch is smaller than the file.
    bool patches = false;

    // Writes the archive; false with errorString() set when the input is unusable or the
    // archive cannot be written. A failed build leaves no archive behind.
    bool build();
    const QString &errorString() const { return error; }

private:
    struct Patch
    {
        QByteArray bytes;
        QByteArray baseSha256;
        QByteArray resultSha256;
    };

    bool collectFiles(QStringList &files);
    bool leaveOutUnchanged(QStringList &files);
    bool makePatches();
    bool checkInstallable(const QString &relativePath, const QString &what);
    QByteArray manifest(const QStringList &files) const;
    bool writeArchive(const QStringList &files, const QByteArray &manifestText,
                      const QString &manifestEntry);
    bool fail(const QString &message);

    QString error;
    // sourceDir and output as absolute paths, fixed at the start of a build.
    QString sourceRoot;
    QString archivePath;
    QString previousRoot;
    // The files that both trees hold with other bytes, and the patches that make them.
    QStringList changed;
    QMap<QString, Patch> patched;
};
