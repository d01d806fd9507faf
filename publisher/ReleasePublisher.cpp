/*
 * Publishes a staging directory's descriptions and packages into a release root, then switches the
 * served release by renaming a new symbolic link over "current". publish() holds an exclusive
 * flock on a lock file in the root for the whole run and chains the steps with short-circuiting
 * &&. readStaging builds the component list, placePackage copies and checks each package,
 * writeRelease copies the descriptions into a new directory under releases, and switchTo swaps the
 * link. prune runs only after a successful switch. Every step works relative to rootDescriptor,
 * which is opened once and kept until destruction, writes under the temporary prefix before
 * renaming into place, and appends its lines to the report.
 */
#include "ReleasePublisher.h"

#include "formats/ReleaseDescription.h"
#include "formats/Sha256.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Holds one directory per release; "current" points at releases/<name>, a path relative to the
// root.
const QString releasesDirectory = QStringLiteral("releases");
const QString currentLink = QStringLiteral("current");
// Opened and flocked for the whole of publish(), so publishers in the same root run one after the
// other; nothing here removes it, and it does not match the temporary prefix that prune clears.
const QString lockFile = QStringLiteral(".publish-lock");
// Every name a publication writes before it is in place; left over only by a publication that
// was stopped, and removed by the next one.
const QString temporaryPrefix = QStringLiteral(".publish-tmp-");

// Reads errno at the moment of the call, so callers take it before any close or unlink that could
// change errno.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Gives the local 8-bit file-name encoding that the POSIX *at calls take.
QByteArray encoded(const QString &name)
{
    return QFile::encodeName(name);
}

// For example, temporaryName("release") gives ".publish-tmp-release-" followed by a random 64-bit
// number in base 36. The O_EXCL opens and RENAME_NOREPLACE renames that use these names fail
// rather than reuse an existing one.
QString temporaryName(const QString &purpose)
{
    return temporaryPrefix + purpose + u'-' +
           QString::number(QRandomGenerator::global()->generate64(), 36);
}

// Accepts only a name that stays directly in the root and can't pass for a description. A slash
// would reach another directory, a leading dot would match hidden, temporary, "." or ".." names,
// and the .release ending would make it a description. So core.zip passes, while ../core.zip,
// .publish-lock and a.release fail.
bool isPlainFileName(const QString &name)
{
    return !name.isEmpty() && !name.contains(u'/') && !name.startsWith(u'.') &&
           !name.endsWith(QStringLiteral(".release"));
}

// Copies a whole file to an open descriptor, digesting what it copies; false with errno set.
bool copyDigesting(int from, int to, Sha256 &digest, qint64 &size)
{
    // The 256 KiB buffer is left uninitialised because each read fills the part that gets used.
    QByteArray piece(256 * 1024, Qt::Uninitialized);
    size = 0;
    for (;;) {
        // A read interrupted by a signal is retried. End of file (0) ends the copy with true, and
        // a real error returns false with errno still as read left it.
        const ssize_t read = ::read(from, piece.data(), size_t(piece.size()));
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            return read == 0;
        digest.add(piece.constData(), read);
        // write may take fewer bytes than asked, so the inner loop resumes at written until the
        // whole piece is out. An interrupted write is retried.
        for (ssize_t written = 0; written < read;) {
            const ssize_t done = ::write(to, piece.constData() + written, size_t(read - written));
            if (done < 0 && errno == EINTR)
                continue;
            if (done < 0)
                return false;
            written += done;
        }
        // The byte count is what placePackage compares with the sealed size.
        size += read;
    }
}

// Removes a directory of plain files, as a release directory or a stopped publication's is.
void removeFlatDirectory(int parent, const QString &name)
{
    // Lists the entries through /proc/self/fd and the parent's descriptor, so the listing reads
    // the same directory the descriptor holds. This needs /proc.
    const QString path = QStringLiteral("/proc/self/fd/%1/%2").arg(parent).arg(name);
    // Only files are listed and unlinked. AT_REMOVEDIR removes an empty directory only, so a
    // directory holding a subdirectory stays.
    const QStringList files = QDir(path).entryList(QDir::Files | QDir::Hidden | QDir::System);
    // O_NOFOLLOW keeps a link in the name's place from being followed, so files are only unlinked
    // inside a real directory.
    const int directory = ::openat(parent, encoded(name).constData(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory >= 0) {
        for (const QString &file : files)
            ::unlinkat(directory, encoded(file).constData(), 0);
        ::close(directory);
    }
    ::unlinkat(parent, encoded(name).constData(), AT_REMOVEDIR);
}

} // namespace

// The path is made absolute once, so the QDir listings and messages made later don't depend on the
// working directory at that time.
ReleasePublisher::ReleasePublisher(const QString &releaseRoot)
    : root(QDir(releaseRoot).absolutePath())
{
}

// publish() opens the root descriptor on first use, and it is closed here only.
ReleasePublisher::~ReleasePublisher()
{
    if (rootDescriptor >= 0)
        ::close(rootDescriptor);
}

// Returns false, so a step can end with return fail(...) and a fail() inside publish()'s && chain
// both records the message and stops the chain.
bool ReleasePublisher::fail(const QString &message)
{
    error = message;
    return false;
}

bool ReleasePublisher::publish(const QString &stagingDirectory)
{
    // The report and error belong to one call. A second publish() on the same object starts them
    // afresh but reuses rootDescriptor.
    lines.clear();
    error.clear();
    // The root is created if need be. All *at calls of every later step refer to this descriptor.
    if (rootDescriptor < 0) {
        QDir().mkpath(root);
        rootDescriptor = ::open(encoded(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (rootDescriptor < 0)
            return fail(
                QStringLiteral("cannot open the release root %1: %2").arg(root, systemError()));
    }
    // flock waits until another publisher in this root lets go. Closing the descriptor at the end
    // releases the lock, since nothing after this point returns early.
    const int lock = ::openat(rootDescriptor, encoded(lockFile).constData(),
                              O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        const QString reason = systemError();
        if (lock >= 0)
            ::close(lock);
        return fail(QStringLiteral("cannot lock %1/%2: %3").arg(root, lockFile, reason));
    }
    struct stat status
    {
    };
    // Anything at "current" other than a symbolic link stops the publication before anything is
    // copied, because switchTo's rename of a link can't replace it. Only an absent "current" or a
    // link is accepted.
    const bool currentIsDirectory = ::fstatat(rootDescriptor, encoded(currentLink).constData(),
                                              &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                                    !S_ISLNK(status.st_mode);
    QList<Component> components;
    QString releaseName;
    QString previous;
    // The chain runs left to right and stops at the first false. all_of stops at the first package
    // that can't be placed. The root is flushed after every package is renamed in, so the
    // packages' names are on disk before any release directory names them.
    const bool published =
        (!currentIsDirectory ||
         fail(QStringLiteral("%1/%2 is not a link that a publication switches: move it away")
                  .arg(root, currentLink))) &&
        readStaging(stagingDirectory, components) &&
        std::all_of(components.cbegin(), components.cend(),
                    [&](const Component &component) {
                        return placePackage(stagingDirectory, component);
                    }) &&
        (::fsync(rootDescriptor) == 0 ||
         fail(QStringLiteral("cannot flush %1: %2").arg(root, systemError()))) &&
        writeRelease(stagingDirectory, components, releaseName) && switchTo(releaseName, previous);
    // Pruning happens only after a successful switch and is given the release that was current
    // before, so that release and its packages stay.
    if (published) {
        prune(releaseName, previous);
        // Description files lying directly in the root are left untouched; the report only notes
        // them.
        const QStringList ownDescriptions =
            QDir(root).entryList({QStringLiteral("*.release")}, QDir::Files, QDir::Name);
        if (!ownDescriptions.isEmpty())
            lines << QStringLiteral("note: the root's own descriptions (%1) are no longer served: "
                                    "the server serves %2 from now on")
                         .arg(ownDescriptions.join(QStringLiteral(", ")), currentLink);
    }
    ::close(lock);
    return published;
}

bool ReleasePublisher::readStaging(const QString &staging, QList<Component> &components)
{
    const QDir directory(staging);
    if (!directory.exists())
        return fail(QStringLiteral("no staging directory %1").arg(staging));
    // Descriptions are taken in name order, which fixes the order of placement and of the report.
    const QStringList descriptions =
        directory.entryList({QStringLiteral("*.release")}, QDir::Files, QDir::Name);
    if (descriptions.isEmpty())
        return fail(QStringLiteral("%1 holds no description files (*.release)").arg(staging));
    QSet<QString> seen;
    for (const QString &file : descriptions) {
        // What a link leads to may be any file of the publisher's, and every answer would then
        // carry its text: descriptions are published as they stand, as packages are.
        if (QFileInfo(directory.filePath(file)).isSymLink())
            return fail(QStringLiteral("%1 is a symbolic link: put the description file itself "
                                       "in the staging directory")
                            .arg(file));
        ReleaseDescription description;
        if (!description.read(directory.filePath(file)))
            return fail(description.errorString());
        Component component;
        component.description = file;
        component.package = description.value(QStringLiteral("package"));
        const QString version = description.value(QStringLiteral("version"));
        const QStringList identity{description.value(QStringLiteral("project")),
                                   description.value(QStringLiteral("name")),
                                   description.value(QStringLiteral("type"))};
        // For example, project app, name core, type full and version 1.2 give "app/core/full 1.2".
        // The label is used in messages, and its last word gives the version in the name
        // placePackage suggests.
        component.label = identity.join(u'/') + u' ' + version;
        // QString() compares equal to an empty string, so this refuses a triple with any empty
        // part.
        if (identity.contains(QString()) || version.isEmpty() || component.package.isEmpty())
            return fail(QStringLiteral("%1 lacks a project, name, type, version or package: seal "
                                       "it with wiro-package --sign, or write them in")
                            .arg(file));
        if (!isPlainFileName(component.package))
            return fail(QStringLiteral("%1 names the package %2: it must be a file name beside "
                                       "it, not hidden and not a description")
                            .arg(file, component.package));
        // The NUL join keeps triples apart that a "/" join would merge, such as ("a/b", "c", "d")
        // and ("a", "b/c", "d").
        const QString key = identity.join(QChar(u'\0'));
        if (seen.contains(key))
            return fail(
                QStringLiteral("%1 describes %2 a second time").arg(file, identity.join(u'/')));
        seen.insert(key);
        // A description without sha256 is unsealed, and its package is placed without a check. One
        // with sha256 must also have a size that parses, because placePackage compares both.
        if (description.contains(QStringLiteral("sha256"))) {
            component.sealedSha256 = description.value(QStringLiteral("sha256")).toLatin1();
            bool sizeRead = false;
            component.sealedSize = description.value(QStringLiteral("size")).toLongLong(&sizeRead);
            if (!sizeRead)
                return fail(QStringLiteral("%1 has a seal without a size").arg(file));
        }
        components.append(component);
    }
    return true;
}

bool ReleasePublisher::placePackage(const QString &staging, const Component &component)
{
    const QString source = QDir(staging).filePath(component.package);
    // O_NOFOLLOW refuses a package that is a symbolic link in the staging directory, so no file it
    // leads to gets published.
    const int from = ::open(encoded(source).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (from < 0)
        return fail(QStringLiteral("cannot read the package %1 of %2: %3")
                        .arg(source, component.description, systemError()));
    const QString temporary = temporaryName(component.package);
    // The copy goes to a fresh hidden name opened with O_EXCL, so only a finished, checked copy
    // ever takes the package name.
    const int to = ::openat(rootDescriptor, encoded(temporary).constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (to < 0) {
        const QString reason = systemError();
        ::close(from);
        return fail(QStringLiteral("cannot write into %1: %2").arg(root, reason));
    }
    Sha256 digest;
    qint64 size = 0;
    // fchmod sets 0644 whatever the umask did to the create mode. fsync puts the bytes on disk
    // before the rename makes them visible.
    bool copied =
        copyDigesting(from, to, digest, size) && ::fchmod(to, 0644) == 0 && ::fsync(to) == 0;
    // errno is taken here, before the closes can change it; it is only used when copying failed.
    const QString reason = systemError();
    ::close(from);
    // close is called even after a failed copy, and its own failure counts as a failed copy too.
    copied = ::close(to) == 0 && copied;
    const QByteArray sha256 = digest.hex();
    // Each failure after the temporary file exists unlinks it again, so the root keeps no
    // half-made copy.
    auto giveUp = [&](const QString &message) {
        ::unlinkat(rootDescriptor, encoded(temporary).constData(), 0);
        return fail(message);
    };
    if (!copied || sha256.isEmpty())
        return giveUp(QStringLiteral("cannot copy %1 into %2: %3").arg(source, root, reason));
    // Checked only when the description carries a seal. Both the size and the hex digest must
    // match, byte for byte, in the form digest.hex() gives.
    if (!component.sealedSha256.isEmpty() &&
        (sha256 != component.sealedSha256 || size != component.sealedSize))
        return giveUp(QStringLiteral("%1 is not the package that %2 seals (%3 bytes, SHA-256 "
                                     "%4): seal it again")
                          .arg(component.package, component.description, QString::number(size),
                               QString::fromLatin1(sha256)));

    // RENAME_NOREPLACE gives the file the package name in one step, and only if no file has that
    // name, so an existing package is never replaced.
    if (::renameat2(rootDescriptor, encoded(temporary).constData(), rootDescriptor,
                    encoded(component.package).constData(), RENAME_NOREPLACE) == 0) {
        lines << QStringLiteral("package %1 of %2: placed").arg(component.package, component.label);
        return true;
    }
    if (errno != EEXIST)
        return giveUp(QStringLiteral("cannot place %1 in %2: %3")
                          .arg(component.package, root, systemError()));
    // A package of that name is there: a live release may name it, so it stays as it is.
    QFile existing(QDir(root).filePath(component.package));
    qint64 existingSize = 0;
    struct stat status
    {
    };
    // The existing entry is kept, and the copy dropped, only if it is a regular file with the same
    // size and SHA-256 as the copy. Any other entry fails the publication.
    const bool same = ::fstatat(rootDescriptor, encoded(component.package).constData(), &status,
                                AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISREG(status.st_mode) && existing.open(QIODevice::ReadOnly) &&
                      Sha256::ofDevice(existing, existingSize) == sha256 && existingSize == size;
    // The suggested name joins the package's base name and the version: core.zip with the label
    // "app/core/full 1.2" gives core-1.2.zip.
    if (!same)
        return giveUp(QStringLiteral("%1 is published already with other bytes, and a release "
                                     "may name it: build the new package under a name of its "
                                     "own (wiro-package --out DIR/%2)")
                          .arg(component.package, QFileInfo(component.package).completeBaseName() +
                                                      QStringLiteral("-") +
                                                      component.label.section(u' ', -1) +
                                                      QStringLiteral(".zip")));
    ::unlinkat(rootDescriptor, encoded(temporary).constData(), 0);
    lines << QStringLiteral("package %1 of %2: published already, the same bytes")
                 .arg(component.package, component.label);
    return true;
}

bool ReleasePublisher::writeRelease(const QString &staging, const QList<Component> &components,
                                    QString &releaseName)
{
    // The releases directory is made on first use; EEXIST means it is already there.
    if (::mkdirat(rootDescriptor, encoded(releasesDirectory).constData(), 0755) != 0 &&
        errno != EEXIST)
        return fail(
            QStringLiteral("cannot make %1/%2: %3").arg(root, releasesDirectory, systemError()));
    // O_DIRECTORY and O_NOFOLLOW require a real directory, not a link, so releases are written
    // inside the root.
    const int releases = ::openat(rootDescriptor, encoded(releasesDirectory).constData(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (releases < 0)
        return fail(
            QStringLiteral("cannot open %1/%2: %3").arg(root, releasesDirectory, systemError()));
    const QString temporary = temporaryName(QStringLiteral("release"));
    // The descriptions go into a hidden temporary directory first. They appear under an r- name
    // only through one rename, after every file and the directory are flushed.
    bool written = ::mkdirat(releases, encoded(temporary).constData(), 0755) == 0;
    const int directory = written ? ::openat(releases, encoded(temporary).constData(),
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                  : -1;
    // Sets 0755 regardless of the umask.
    written = directory >= 0 && ::fchmod(directory, 0755) == 0;
    // The loop stops at the first component whose description could not be copied.
    for (qsizetype i = 0; written && i < components.size(); ++i) {
        // Never through a link put in the description's place since it was read.
        const int from =
            ::open(encoded(QDir(staging).filePath(components.at(i).description)).constData(),
                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        // source takes ownership of the descriptor with AutoCloseHandle. If that open fails, the
        // descriptor is closed by hand just below.
        QFile source;
        const int file =
            from >= 0 && source.open(from, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)
                ? ::openat(directory, encoded(components.at(i).description).constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)
                : -1;
        if (from >= 0 && !source.isOpen())
            ::close(from);
        // The text is written in a single write, and a short write counts as a failure. When the
        // description could not be opened, file is -1, so no empty copy is kept as written.
        const QByteArray text = source.readAll();
        written = file >= 0 &&
                  ::write(file, text.constData(), size_t(text.size())) == text.size() &&
                  ::fchmod(file, 0644) == 0 && ::fsync(file) == 0;
        if (file >= 0)
            written = ::close(file) == 0 && written;
    }
    // Flushing the directory puts its entries on disk before the rename.
    written = written && ::fsync(directory) == 0;
    const QString reason = systemError();
    if (directory >= 0)
        ::close(directory);
    // Named after the time of publication, to the millisecond; a second publication within the
    // same millisecond takes the next free number.
    const QString stamp = QStringLiteral("r-") + QDateTime::currentDateTimeUtc().toString(
                                                     QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    releaseName = stamp;
    // While the name is taken, RENAME_NOREPLACE fails with EEXIST and the loop tries the stamp
    // with -2, then -3, and so on. Any other error ends the loop with written false, and when
    // written is already false the loop never runs.
    for (int number = 2; written; ++number) {
        if (::renameat2(releases, encoded(temporary).constData(), releases,
                        encoded(releaseName).constData(), RENAME_NOREPLACE) == 0)
            break;
        if (errno != EEXIST) {
            written = false;
            break;
        }
        releaseName = stamp + u'-' + QString::number(number);
    }
    // Flushes the new entry of releases before "current" can name it.
    written = written && ::fsync(releases) == 0;
    if (!written) {
        // Removes the temporary directory together with whatever descriptions were copied into it.
        removeFlatDirectory(releases, temporary);
        ::close(releases);
        return fail(QStringLiteral("cannot write the release into %1/%2: %3")
                        .arg(root, releasesDirectory, reason));
    }
    ::close(releases);
    QStringList described;
    for (const Component &component : components)
        described << component.label;
    lines << QStringLiteral("release %1/%2: %3")
                 .arg(releasesDirectory, releaseName, described.join(QStringLiteral(", ")));
    return true;
}

bool ReleasePublisher::switchTo(const QString &releaseName, QString &previous)
{
    // readlinkat doesn't add a terminator, so the returned length bounds the bytes taken. A
    // missing link or an error leaves previous empty.
    char target[4096];
    const ssize_t length =
        ::readlinkat(rootDescriptor, encoded(currentLink).constData(), target, sizeof target - 1);
    if (length > 0) {
        const QString before = QFile::decodeName(QByteArray(target, length));
        // Only a target of the form releases/<name> counts as the previous release; with any other
        // target, prune keeps the new release alone.
        if (before.startsWith(releasesDirectory + u'/'))
            previous = before.mid(releasesDirectory.size() + 1);
    }
    const QString temporary = temporaryName(currentLink);
    // The link is relative, so it resolves inside the root wherever the root is reached from.
    const QByteArray link = encoded(releasesDirectory + u'/' + releaseName);
    if (::symlinkat(link.constData(), rootDescriptor, encoded(temporary).constData()) != 0)
        return fail(QStringLiteral("cannot write into %1: %2").arg(root, systemError()));
    // rename replaces the old link in one step, so a path lookup of "current" sees either the old
    // target or the new one. The root is then flushed so that the switch is on disk.
    if (::renameat(rootDescriptor, encoded(temporary).constData(), rootDescriptor,
                   encoded(currentLink).constData()) != 0 ||
        ::fsync(rootDescriptor) != 0) {
        const QString reason = systemError();
        ::unlinkat(rootDescriptor, encoded(temporary).constData(), 0);
        return fail(QStringLiteral("cannot switch %1/%2: %3").arg(root, currentLink, reason));
    }
    lines << QStringLiteral("current: %1/%2").arg(releasesDirectory, releaseName);
    return true;
}

// Gives the package names that a release directory's descriptions hold. A description that can't
// be read adds no name.
QStringList ReleasePublisher::packagesOf(const QString &releaseName) const
{
    const QDir release(QStringLiteral("%1/%2/%3").arg(root, releasesDirectory, releaseName));
    QStringList packages;
    const QStringList descriptions =
        release.entryList({QStringLiteral("*.release")}, QDir::Files, QDir::Name);
    for (const QString &file : descriptions) {
        ReleaseDescription description;
        if (description.read(release.filePath(file)))
            packages << description.value(QStringLiteral("package"));
    }
    return packages;
}

// Failures here leave files behind but never a release without its packages: the next
// publication tries again.
void ReleasePublisher::prune(const QString &current, const QString &previous)
{
    // Removes temporary files and links that a stopped publication left in the root. unlinkat is
    // called without AT_REMOVEDIR here.
    const QStringList leftovers = QDir(root).entryList(
        {temporaryPrefix + u'*'}, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System);
    for (const QString &name : leftovers)
        ::unlinkat(rootDescriptor, encoded(name).constData(), 0);

    const int releases = ::openat(rootDescriptor, encoded(releasesDirectory).constData(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (releases < 0)
        return;
    const QDir releasesDir(QStringLiteral("%1/%2").arg(root, releasesDirectory));
    // Temporary release directories left under releases by a stopped writeRelease are removed
    // together with their files.
    const QStringList stopped = releasesDir.entryList(
        {temporaryPrefix + u'*'}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : stopped)
        removeFlatDirectory(releases, name);

    // kept collects every package named by the new release and by the previous one, or only by the
    // new one when there was no previous release.
    QSet<QString> kept;
    for (const QString &release : {current, previous}) {
        const QStringList packages = release.isEmpty() ? QStringList() : packagesOf(release);
        kept.unite(QSet<QString>(packages.cbegin(), packages.cend()));
    }
    const QStringList others =
        releasesDir.entryList({QStringLiteral("r-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    // A release's package names are read before its directory is removed, because they can't be
    // read afterwards.
    for (const QString &release : others) {
        if (release == current || release == previous)
            continue;
        const QStringList packages = packagesOf(release);
        removeFlatDirectory(releases, release);
        lines << QStringLiteral("release %1/%2: removed").arg(releasesDirectory, release);
        for (const QString &package : packages) {
            struct stat status
            {
            };
            // A package is removed only when no kept release names it, its name stays in the root,
            // and it is a regular file rather than a link or a directory.
            if (kept.contains(package) || !isPlainFileName(package) ||
                ::fstatat(rootDescriptor, encoded(package).constData(), &status,
                          AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(status.st_mode))
                continue;
            if (::unlinkat(rootDescriptor, encoded(package).constData(), 0) == 0)
                lines
                    << QStringLiteral("package %1: removed, no kept release names it").arg(package);
            kept.insert(package); // named by two removed releases: removed once
        }
    }
    ::fsync(releases);
    ::fsync(rootDescriptor);
    ::close(releases);
}
