#pragma once

#include "formats/ComponentId.h"
#include "formats/ConfinedDirectory.h"
#include "package/DirectoryListing.h"
#include "package/InstallJournal.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <sys/types.h>

class QIODevice;
class QXmlStreamAttributes;

// The steps that carry out a package's manifest in an installation, planned whole before any
// is taken: the package element must name the package's component, and each file element
// becomes the journal's steps (directories made, what stands moved aside, the staged file
// placed). The plan looks at the disk once per directory: what stands in the installation
// comes from one listing per directory, the staged files from one listing per staging
// directory, and what the plan itself changes is known without looking.
class ManifestPlan
{
public:
    // The installation's directory, the staging directory its package was unpacked into, the
    // installation's root in the run's journal, and the package's component.
    ManifestPlan(const QString &installationDir, const QString &stagingDir, int journalRoot,
                 const ComponentId &packaged);

    // The publisher's key file, which no step may remove, nor replace with a file that holds
    // no key.
    void setProtectedKeyFile(const QString &path) { keyFile = path; }

    // Plans the whole manifest; false, with errorString() set, at the first element that cannot
    // be carried out (the manifest must be well-formed XML).
    bool plan(QIODevice &manifest, QList<InstallJournal::Step> &steps);
    const QString &errorString() const { return error; }
    // Installation paths, relative to the installation directory, that the steps move aside,
    // and those that they remove.
    const QStringList &movedAside() const { return movedAsidePaths; }
    const QStringList &removed() const { return removedPaths; }

private:
    struct FileElement
    {
        QString name;
        QString path;
        QString action;
    };
    // What stands at an installation path as the planned steps leave it.
    enum class Standing { Nothing, Directory, Other };

    bool matchesPackage(const QXmlStreamAttributes &attributes);
    bool planElement(const FileElement &element, QList<InstallJournal::Step> &steps);
    Standing standing(const QString &relative) const;
    // The staged file's type, device and inode as planning needs them; false when no regular
    // file stands there.
    bool stagedFileStatus(const QString &path, struct stat &status);
    // Enters what the installation's directory holds into onDisk; false when it cannot be
    // listed, or not every entry's type is known.
    bool listOnDisk(const QString &directory) const;
    // Whether a directory, or a link to one, stands at the installation path as the run found
    // it; looked at once per path.
    bool servesAsDirectory(const QString &relative);
    bool isKeyFile(const QString &target) const;
    InstallJournal::Step step(InstallJournal::Step::Kind kind, const QString &relative) const;
    bool fail(const QString &message);

    QString installRoot;
    QString extractionPath;
    ConfinedDirectory extraction;
    ConfinedDirectory installation;
    int root;
    ComponentId component;
    QString keyFile;
    QString error;
    QStringList movedAsidePaths;
    QStringList removedPaths;

    QHash<QString, Standing> planned;
    // What the run found at installation paths, looked at once per path.
    mutable QHash<QString, Standing> onDisk;
    // The staging directories as listed, by path, and the staging area's device.
    QHash<QString, QHash<QByteArray, DirectoryListing::Entry>> stagedListings;
    dev_t stagingDevice = 0;
    // Directories of the installation listed into onDisk, and whether all they hold is there.
    mutable QHash<QString, bool> listedDirectories;
    QHash<QString, bool> servingDirectories;
};
