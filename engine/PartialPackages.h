#pragma once

#include "engine/PrivateDirectory.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

// The packages that did not finish, kept in the download directory for a later run: the N-th
// package of a run as "package-N.zip" beside "package-N.resume", a record of what identifies it
// (its link, the server's validator and whole size, its seal's SHA-256). A later run takes over
// those whose link and seal it is offered, each for its own package, and removes the rest.
class PartialPackages
{
public:
    struct Record
    {
        QString link;
        QByteArray validator;
        qint64 size = -1;
        QByteArray sha256;
        // Without a seal, only the server's validator can tell that it still has the same
        // package: a record with neither identifies nothing, and is never kept.
        bool identifies() const { return !validator.isEmpty() || !sha256.isEmpty(); }
    };

    // What a package of this run is: its link and its seal's SHA-256 (empty when unsigned).
    struct Offered
    {
        QString link;
        QByteArray sha256;
    };

    // The directory must outlive the object.
    explicit PartialPackages(const PrivateDirectory &downloadDirectory)
        : directory(downloadDirectory)
    {
    }

    // The file of the index-th package of a run.
    static QString fileName(qsizetype index);

    // Takes over what earlier runs left: each partial package whose record names the link and
    // seal of a package offered now is held for that package, under a name of its own; every
    // other partial package and record is removed. Nothing is kept in a directory that does
    // not outlast the run.
    void holdMatching(const QList<Offered> &offered);
    // The record of the partial package held for the index-th package, now back in its
    // file; nullopt when none is held or it cannot be put back.
    std::optional<Record> takeHeld(qsizetype index);
    // Writes the index-th package's record; false when none can be kept (a directory that does
    // not outlast the run, a record that identifies nothing, a write that failed).
    bool writeRecord(qsizetype index, const Record &record) const;
    void removeRecord(qsizetype index) const;
    // Puts the partial packages held for packages this run did not reach back, for the next.
    void keepUnreached();

private:
    static QString recordName(qsizetype index);
    static QString heldName(qsizetype index);
    std::optional<Record> readRecord(const QString &name) const;

    const PrivateDirectory &directory;
    QMap<qsizetype, Record> held;
};
