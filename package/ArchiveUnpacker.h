#pragma once

#include "package/PackageArchive.h"
#include "package/StagingArea.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// Unpacks a package's archive into its staging area at the speed of the disk: every entry's
// name is checked and every directory made first, in the archive's order, up to the first entry
// that cannot be unpacked; then two threads inflate and write the files before it, each taking
// runs of neighbouring entries, and the first failure in the archive's order is the one
// reported, as if they had been written one after another.
class ArchiveUnpacker
{
public:
    explicit ArchiveUnpacker(StagingArea &area) : staging(area) {}

    // Unpacks the archive read through the descriptor, listing each file it wrote (but the
    // manifest entry) as " - name". False, with errorString() set, when an entry cannot be
    // unpacked; fileError() then holds the system's reason when a file could not be created.
    bool unpack(int archiveDescriptor, const QString &manifestEntry, QStringList &fileList);
    const QString &errorString() const { return error; }
    const QString &fileError() const { return systemError; }

private:
    // A file of the archive on its way into the staging area.
    struct StagedFile
    {
        qsizetype entry = 0;
        QString name;
        QByteArray path;
        // Given again later in the archive: only the later one is written.
        bool superseded = false;
        bool written = false;
        // Why it was not, as the user is to read it.
        QString problem;
        QString fileError;
    };

    // Whether a file staged before stands at the directory or above it.
    bool hasStagedFileAbove(const QString &directory,
                            const QHash<QByteArray, qsizetype> &stagedByPath) const;
    // Creates and writes one staged file; may run on two threads at once. Its descriptor, once
    // the file is whole, joins the written ones, whose writeback and closing are the caller's.
    bool writeStagedFile(const PackageArchive &archive, const PackageArchive::Entry &entry,
                         StagedFile &file, PackageArchive::Buffers &buffers,
                         QList<int> &written) const;
    bool fail(const QString &message);

    StagingArea &staging;
    QString error;
    QString systemError;
};
