#pragma once

#include "catalogue/Update.h"
#include "tests/support/TestArchive.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A temporary world for installing packages: a download directory, a messenger installation
// (a directory holding "wiro") and a home directory for plug-ins.
class PackageSandbox
{
public:
    struct Entry
    {
        QByteArray name;
        QByteArray content;
    };

    // In the temporary location, or below parent when given.
    explicit PackageSandbox(const QString &parent = QString());

    // Ends with "/", as the engine's download directory does.
    QString downloadDir() const { return root.filePath(QStringLiteral("downloads")) + u'/'; }
    QString installDir() const { return root.filePath(QStringLiteral("install")); }
    QString homeDir() const { return root.filePath(QStringLiteral("home")); }
    QString pluginDir() const { return homeDir() + QStringLiteral("/.Wiro/plugins"); }
    QString path(const QString &relative) const { return root.filePath(relative); }
    QString installed(const QString &relative) const { return installDir() + u'/' + relative; }

    // The command line of an updater started with "-root" and the installation directory.
    QStringList arguments() const;

    // An update of the project "wiro" whose package is at <link's path> below the download dir.
    static std::unique_ptr<Update> update(const QByteArray &name, const QByteArray &type = "app",
                                          const QByteArray &link = QByteArray());
    // Where the package archive of the update is stored.
    QString archivePath(const Update &update) const;
    // The stored package archive opened for reading, as a run reads a downloaded one; -1 when
    // it cannot be opened. The descriptor is the caller's to close.
    int openArchive(const Update &update) const;

    // Stores the update's package archive with these entries in this order, files with the given
    // method; names ending with "/" are directory entries. False if it could not be written.
    bool writeArchive(const Update &update, const QList<Entry> &entries,
                      TestArchive::Method method = TestArchive::Method::Deflated) const;

    // A manifest for the update holding these "file" elements.
    static QByteArray manifest(const Update &update, const QByteArray &fileElements);
    static QByteArray fileElement(const QByteArray &path, const QByteArray &name,
                                  const QByteArray &action);

    // Writes a file, creating its directories.
    static void writeFile(const QString &path, const QByteArray &content);
    // Bytes like a compiled library's to a compressor: random, the same for the same seed.
    static QByteArray randomBytes(qsizetype size, quint32 seed);
    static QByteArray readFile(const QString &path);

    // Every entry below dir: files with content and mode, directories, links with their targets.
    // Two snapshots compare equal exactly when the trees are alike. The installation's state
    // directory (its lock, journal and record) is not part of the tree.
    static QMap<QString, QString> fullSnapshot(const QString &dir);
    // The same without the staging area of an installation run in progress.
    static QMap<QString, QString> snapshot(const QString &dir);
    // The staging area of the run in progress inside root; empty when there is none, or several.
    static QString stagingArea(const QString &root);

private:
    QTemporaryDir root;
};
