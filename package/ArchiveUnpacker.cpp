#include "ArchiveUnpacker.h"

#include "catalogue/RunTimings.h"
#include "catalogue/translated.h"
#include "formats/EntryName.h"

#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

bool ArchiveUnpacker::unpack(int archiveDescriptor, const QString &manifestEntry,
                             QStringList &fileList)
{
    error.clear();
    systemError.clear();
    const ConfinedDirectory &extraction = staging.directory();
    const RunTimings::Phase timed("unpack");
    PackageArchive archive(archiveDescriptor);
    if (!archive.isOpen())
        return fail(archive.errorString());
    QList<PackageArchive::Entry> entries;
    const bool listed = archive.entries(entries);

    // Every name is checked and every directory made first, in the archive's order, up to the
    // first entry that cannot be unpacked; the files before it are then written by two threads
    // at once, and the failure reported after them, as unpacking one entry after another would.
    QList<StagedFile> staged;
    QString stopProblem;
    int stopError = 0;
    QHash<QByteArray, qsizetype> stagedByPath;
    for (qsizetype index = 0; index < entries.size() && stopProblem.isEmpty(); ++index) {
        const QString entry = QString::fromLatin1(entries.at(index).name);
        const bool isDirectory = entry.endsWith(u'/');
        if (isDirectory && QDir::cleanPath(entry) == QStringLiteral("."))
            continue;
        const QString path = EntryName::isSafe(entry) ? extraction.resolve(entry) : QString();
        if (path.isEmpty()) {
            stopProblem =
                translated("translation", "Unsafe file name in update archive: %1").arg(entry);
            break;
        }
        const QByteArray encoded = QFile::encodeName(path);
        // A file that an earlier entry made stays a file: no directory is made over it.
        if (isDirectory) {
            if (!stagedByPath.contains(encoded) && !hasStagedFileAbove(path, stagedByPath))
                staging.makeDirectories(path);
            continue;
        }
        if (hasStagedFileAbove(QFileInfo(path).path(), stagedByPath))
            stopError = ENOTDIR;
        else if (staging.hasMadeDirectory(path))
            stopError = EISDIR;
        if (stopError != 0) {
            stopProblem = translated("translation", "Cannot create file %1 (%2)")
                              .arg(entry, QString::fromLocal8Bit(std::strerror(stopError)));
            break;
        }
        if (entry.contains(u'/'))
            staging.makeDirectories(QFileInfo(path).path());
        // A name given twice is written once, with the later content, as writing both in turn
        // would leave it.
        if (const auto earlier = stagedByPath.constFind(encoded); earlier != stagedByPath.cend())
            staged[*earlier].superseded = true;
        stagedByPath.insert(encoded, staged.size());
        StagedFile file;
        file.entry = index;
        file.name = entry;
        file.path = encoded;
        staged.append(file);
    }

    // The entry whose name could not be read comes after every listed one.
    if (stopProblem.isEmpty() && !listed)
        stopProblem = archive.errorString();

    // Each thread takes the next run of neighbouring files, so that one read of the archive
    // serves several of them. Files before the first failure are all written; files after it
    // need not be.
    constexpr std::uint64_t runBytes = 512 * 1024;
    QList<qsizetype> runStarts;
    std::uint64_t runSize = runBytes;
    for (qsizetype i = 0; i < staged.size(); ++i) {
        if (runSize >= runBytes) {
            runStarts.append(i);
            runSize = 0;
        }
        runSize += entries.at(staged.at(i).entry).figures.compressedSize;
    }
    runStarts.append(staged.size());
    std::atomic<qsizetype> nextRun{0};
    std::atomic<qsizetype> firstFailure{staged.size()};
    auto writeRuns = [&] {
        PackageArchive::Buffers buffers;
        // Written files are handed to the kernel for writeback and closing a few at a time.
        constexpr qsizetype filesPerBatch = 16;
        QList<int> written;
        for (qsizetype run = nextRun++; run + 1 < runStarts.size(); run = nextRun++) {
            for (qsizetype i = runStarts.at(run); i < runStarts.at(run + 1) && i < firstFailure;
                 ++i) {
                if (written.size() >= filesPerBatch) {
                    staging.fileSystem().writeBackAndClose(written);
                    written.clear();
                }
                if (staged.at(i).superseded ||
                    writeStagedFile(archive, entries.at(staged.at(i).entry), staged[i], buffers,
                                    written))
                    continue;
                for (qsizetype seen = firstFailure;
                     i < seen && !firstFailure.compare_exchange_weak(seen, i);)
                    ;
            }
        }
        staging.fileSystem().writeBackAndClose(written);
    };
    std::thread helper(writeRuns);
    writeRuns();
    helper.join();

    for (const StagedFile &file : std::as_const(staged)) {
        if (!file.superseded && !file.written) {
            systemError = file.fileError;
            return fail(file.problem.isEmpty()
                            ? translated("translation", "Cannot read file from archive!")
                            : file.problem);
        }
        if (file.name != manifestEntry)
            fileList << QStringLiteral(" - ") + file.name;
    }
    if (!stopProblem.isEmpty()) {
        if (stopError != 0)
            systemError = QString::fromLocal8Bit(std::strerror(stopError));
        return fail(stopProblem);
    }
    return true;
}

bool ArchiveUnpacker::hasStagedFileAbove(const QString &directory,
                                         const QHash<QByteArray, qsizetype> &stagedByPath) const
{
    for (QString above = directory; above.size() > staging.directory().path().size();
         above = QFileInfo(above).path()) {
        if (stagedByPath.contains(QFile::encodeName(above)))
            return true;
    }
    return false;
}

bool ArchiveUnpacker::writeStagedFile(const PackageArchive &archive,
                                      const PackageArchive::Entry &entry, StagedFile &file,
                                      PackageArchive::Buffers &buffers, QList<int> &written) const
{
    JournalFileSystem &files = staging.fileSystem();
    const int descriptor = staging.createFile(file.path);
    if (descriptor < 0) {
        file.fileError = QString::fromLocal8Bit(std::strerror(errno));
        file.problem =
            translated("translation", "Cannot create file %1 (%2)").arg(file.name, file.fileError);
        return false;
    }
    const Problem problem = archive.extract(
        entry,
        [&](const char *data, qsizetype size) {
            return files.writeAll(descriptor, QByteArray::fromRawData(data, size));
        },
        buffers);
    const bool extracted = !problem;
    // The mode is set past the umask before the staging area is flushed; a whole file goes to
    // disk from now on, so that the flush finds little left to write.
    const bool closed = staging.keepMode(descriptor);
    if (extracted)
        written << descriptor;
    else
        files.close(descriptor);
    if (!extracted)
        file.problem = problem.description();
    // A file that did not arrive whole on disk counts as unreadable: it is never installed.
    else if (!closed)
        file.problem = translated("translation", "Cannot read file from archive!");
    file.written = file.problem.isEmpty();
    return file.written;
}

bool ArchiveUnpacker::fail(const QString &message)
{
    error = message;
    return false;
}
