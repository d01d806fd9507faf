/*
 * Puts a copy of a file at its target in one step: the copy is written beside the target and
 * renamed over it, so a reader sees either the old file or the whole new one.
 */
#include "replaceFile.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cstdio>

bool replaceFile(const QString &source, const QString &target, QFileDevice::Permissions permissions)
{
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly))
        return false;
    // The temporary file sits beside the target because a rename cannot cross file systems; on
    // every early return it deletes itself.
    QTemporaryFile output(QFileInfo(target).absolutePath() +
                          QStringLiteral("/.wiro-update-XXXXXX"));
    if (!output.open())
        return false;

    constexpr qint64 pieceSize = 64 * 1024;
    char piece[pieceSize];
    for (;;) {
        const qint64 read = input.read(piece, pieceSize);
        if (read < 0)
            return false;
        if (read == 0)
            break;
        if (output.write(piece, read) != read)
            return false;
    }
    if (!output.flush() || !output.setPermissions(permissions))
        return false;
    if (std::rename(QFile::encodeName(output.fileName()).constData(),
                    QFile::encodeName(target).constData()) != 0)
        return false;
    // The file now stands under the target's name.
    output.setAutoRemove(false);
    return true;
}
