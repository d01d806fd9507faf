#pragma once

#include "formats/ConfinedDirectory.h"
#include "package/JournalFileSystem.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <sys/types.h>

// Where a package is unpacked before the journal places its files: a directory of the run's
// staging area, whose files are made through the journal's file system, each with the mode the
// installation gives its files. Files may be made from several threads at once; directories
// only from one.
class StagingArea
{
public:
    StagingArea(const QString &directory, JournalFileSystem &files, mode_t fileMode);

    const ConfinedDirectory &directory() const { return staged; }
    JournalFileSystem &fileSystem() const { return files; }

    // Makes the directory and those above it below the staging directory, each once.
    void makeDirectories(const QString &directory);
    bool hasMadeDirectory(const QString &directory) const { return made.contains(directory); }

    // A new file at the path, made as a file of its own (never written through a link left in
    // its place) and with its final mode at once; -1, with errno set, when it cannot be made.
    int createFile(const QByteArray &path) const;
    // Gives the file its mode where the process's umask clipped it; false when that failed.
    bool keepMode(int descriptor) const;

private:
    ConfinedDirectory staged;
    JournalFileSystem &files;
    mode_t mode;
    bool umaskClipsMode;
    QSet<QString> made;
};
