#include "removeDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

void removeDir(const QString &path)
{
    const QFileInfoList entries = QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                           QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        // Links are removed as links, whatever they point at; special files stay.
        if (entry.isDir() && !entry.isSymLink())
            removeDir(entry.absoluteFilePath());
        else if (entry.isSymLink() || entry.isFile())
            QFile::remove(entry.absoluteFilePath());
    }
}
