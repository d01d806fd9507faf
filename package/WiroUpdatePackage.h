#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QSet>
#include <QString>
#include <QStringList>

class ConfinedDirectory;
class QXmlStreamAttributes;
class Update;

// One downloaded update package during an installation run: its archive, where it installs,
// and the records that let a failed run take back what the package changed.
class WiroUpdatePackage
{
public:
    // Decides the installation directory from the update's type: for "app" the directory after
    // the first "-root" of the arguments, which must hold "wiro"; for "plugin" the user's
    // "~/.Wiro/plugins/". A failed "app" set-up is shown to the user, asks the application to
    // quit and makes install refuse the package. The update must outlive the package.
    explicit WiroUpdatePackage(Update *update,
                               const QStringList &arguments = QCoreApplication::arguments());
    WiroUpdatePackage(const WiroUpdatePackage &) = delete;
    WiroUpdatePackage &operator=(const WiroUpdatePackage &) = delete;

    // Unpacks the package archive stored below dir, checks its manifest against the update and
    // carries the manifest out in the installation directory, backing up every file before it
    // is changed. Appends " - " and the name of every unpacked file to fileList; errorString
    // receives the error of an unpacked file that cannot be created. A failure has been shown
    // to the user when this returns false.
    bool install(const QString &dir, QString &errorString, QStringList &fileList);
    // Takes back what install did on this object: restores the backups, then removes the files
    // and directories it created. False when anything could not be restored; it goes on with
    // the rest all the same.
    bool unwind(const QString &dir);

    // Whether an archive entry name can be unpacked: no absolute name, no ".." segment, no
    // backslash, no NUL. Other names are refused, whatever the extraction directory holds.
    static bool isSafeEntryName(const QString &entry);
    // Files whose names begin with "project_name_type" of their own package are removed by an
    // "add", never installed.
    static QString reservedNamePrefix(const QString &project, const QString &name,
                                      const QString &type);

    const QString &getInstallDir() const { return installDir; }
    const QString &getArchiveBase() const { return archiveBase; }
    const QString &getUnwindDir() const { return unwindDir; }
    const QStringList &getBackupDirs() const { return backupDirs; }
    const QStringList &getBackupFiles() const { return backupFiles; }
    QFile::Permissions getPermissions() const { return permissions; }

private:
    struct FileElement
    {
        QString name;
        QString path;
        QString action;
    };

    bool isInstallable();
    bool unpackArchive(const QString &archivePath, const ConfinedDirectory &extraction,
                       QString &errorString, QStringList &fileList);
    bool carryOutManifest(const QString &extractionPath);
    bool matchesPackage(const QXmlStreamAttributes &attributes);
    bool carryOut(const FileElement &element, const QString &extractionPath,
                  const ConfinedDirectory &extraction, const ConfinedDirectory &installation,
                  const ConfinedDirectory &unwinding);
    bool backUp(const FileElement &element, const QString &target, const QString &backup);
    bool makeDirectories(const QString &directory);
    QFile::Permissions filePermissions() const;
    static bool fail(const QString &message);

    Update *update;
    QString unwindDir;
    QString installDir;
    QString componentName;
    QString archiveBase;
    QStringList backupDirs;
    QStringList backupFiles;
    QFile::Permissions permissions;

    // Beyond the backups, what a rollback needs to leave the installation as it was.
    bool setUpFailed = false;
    QSet<QString> touchedTargets;
    QSet<QString> targetsThatWereAbsent;
    QSet<QString> backupsMade;
    QStringList createdFiles;
    QStringList createdDirs;
};
