#include "StagingArea.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>

namespace {

// Whether the process's umask takes bits of this mode away from a file created with it. Read
// once; when it cannot be read, it is taken to.
bool umaskClips(mode_t mode)
{
    static const mode_t mask = [] {
        QFile status(QStringLiteral("/proc/self/status"));
        if (status.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : status.readAll().split('\n')) {
                bool read = false;
                const uint value = line.mid(6).trimmed().toUInt(&read, 8);
                if (line.startsWith("Umask:") && read)
                    return static_cast<mode_t>(value);
            }
        }
        return static_cast<mode_t>(0777);
    }();
    return (mode & mask) != 0;
}

} // namespace

StagingArea::StagingArea(const QString &directory, JournalFileSystem &fileSystem, mode_t fileMode)
    : staged(directory), files(fileSystem), mode(fileMode), umaskClipsMode(umaskClips(fileMode))
{
}

void StagingArea::makeDirectories(const QString &directory)
{
    // Made one level after another below the staging directory, whose paths were checked.
    if (directory == staged.path() || made.contains(directory))
        return;
    makeDirectories(QFileInfo(directory).path());
    files.mkdir(QFile::encodeName(directory), 0755);
    made.insert(directory);
}

int StagingArea::createFile(const QByteArray &path) const
{
    return files.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
}

bool StagingArea::keepMode(int descriptor) const
{
    return !umaskClipsMode || files.fchmod(descriptor, mode) == 0;
}
