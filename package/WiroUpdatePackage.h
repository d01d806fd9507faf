#pragma once

#include "package/DirectoryListing.h"
#include "package/InstallJournal.h"

#include <QFile>
#include <QHash>
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>

class ConfinedDirectory;
class StagingArea;
class QXmlStreamAttributes;
class QXmlStreamReader;
class Update;

// One downloaded update package during an installation run: its archive, where it installs,
// and the steps of the run's journal that take back what the package changed. The archive is
// unpacked into the run's staging area on the installation's own file system; files are backed
// up and put in place by renames and hard links there, never by copies.
class WiroUpdatePackage
{
public:
    // Decides the installation directory from the update's type: for "app" the directory after
    // the first "-root" of the arguments, which must hold "wiro"; for "plugin" ".Wiro/plugins/"
    // in the user's home directory. After a failed "app" set-up isSetUp() is false and install
    // refuses the package. The update must outlive the package.
    // The journal is the installation run's; without one, the package keeps a journal of its
    // own in its installation's state, which it completes (or, after a failed install, takes
    // back) when destroyed.
    WiroUpdatePackage(Update *packagedUpdate, const QStringList &arguments, const QString &homeDir,
                      InstallJournal *runJournal = nullptr);
    ~WiroUpdatePackage();
    WiroUpdatePackage(const WiroUpdatePackage &) = delete;
    WiroUpdatePackage &operator=(const WiroUpdatePackage &) = delete;

    // Whether the set-up found where the package installs: false for an "app" package without
    // "-root" and a messenger in that directory.
    bool isSetUp() const { return !setUpFailed; }

    // Unpacks the package archive, read through its descriptor, checks its manifest against the
    // update and carries the manifest out in the installation directory, moving aside every file
    // before it is changed. Appends " - " and the name of every unpacked file to fileList. When
    // it returns false, errorString() says why. The same as unpack(), flushStaging() and
    // carryOut().
    bool install(int archive, QStringList &fileList);
    // The first part of install(): the archive unpacked into the run's staging area. A run of
    // several packages unpacks them all, flushes their staging areas once, then carries them
    // out.
    bool unpack(int archive, QStringList &fileList);
    // Brings the unpacked files, with their modes, to disk before any of them is put in place:
    // the whole staging file system at once.
    bool flushStaging();
    // The last part of install(): the manifest checked and carried out.
    bool carryOut();
    // The same for the archive stored below dir at its link's path.
    bool install(const QString &dir, QStringList &fileList);
    // Takes back what install did on this object, last step first. False when anything could
    // not be put back (getUnrestored names it); it goes on with the rest all the same.
    bool unwind(const QString &dir);

    // Where packages of type "app" install: the directory after the first "-root" of the
    // arguments; empty without one.
    static QString appRoot(const QStringList &arguments);
    // Where packages of type "plugin" install, in the user's home directory.
    static QString pluginRoot(const QString &homeDir);

    // Why install failed, as the user is to read it.
    const QString &errorString() const { return error; }
    // Whether every file that a patch of the package, read through its descriptor, applies to is
    // installed as the patch needs it: the check made once the package has arrived, before the
    // installation begins.
    bool patchesApply(int archive) const;

    // The system's error text of an unpacked file that could not be created; empty after every
    // other failure.
    const QString &fileError() const { return unpackedFileError; }

    const QString &getInstallDir() const { return installDir; }
    const QString &getArchiveBase() const { return archiveBase; }
    // Installation paths, relative to the installation directory, that were moved aside.
    const QStringList &getMovedAside() const { return movedAside; }
    // Installation paths that the package removed.
    const QStringList &getRemoved() const { return removed; }
    const QStringList &getUnrestored() const { return unrestored; }
    QFile::Permissions getPermissions() const { return permissions; }
    // The publisher's key file, which the package may replace only with a file that holds keys,
    // and never remove.
    void setProtectedKeyFile(const QString &path) { keyFile = path; }
    // The installation run's journal, set before install.
    void setJournal(InstallJournal *runJournal) { journal = runJournal; }
    // The journal's index of the root the package installs into; -1 before install.
    int journalRoot() const { return root; }

private:
    bool isInstallable();
    bool carryOutManifest(const QString &extractionPath);
    // The mode of every unpacked file: the installation directory's permissions.
    mode_t stagedFileMode() const;
    // The names the manifest may have in the archive, in the order they are looked for.
    QStringList manifestNames() const;
    // The unpacked manifest, and its name in the archive.
    QString manifestPath(const ConfinedDirectory &extraction, QString &manifestName) const;
    // Makes the new version of every patched file in the staging area, from the installed file
    // that its patch was made for.
    bool applyPatches(StagingArea &staging);
    bool fail(const QString &message);

    Update *update;
    QString installDir;
    QString componentName;
    QString archiveBase;
    QFile::Permissions permissions;
    bool setUpFailed = false;
    QString keyFile;
    QString error;
    QString unpackedFileError;

    std::unique_ptr<InstallJournal> ownJournal;
    InstallJournal *journal = nullptr;
    int root = -1;
    // Where the archive was unpacked; empty before unpack().
    QString unpackedInto;
    // The first of this package's steps in the journal; -1 before install.
    qsizetype firstStep = -1;
    bool installed = false;
    bool unwound = false;
    QStringList movedAside;
    QStringList removed;
    QStringList unrestored;
};
