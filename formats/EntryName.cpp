/*
 * Checks archive entry names and builds the prefix reserved to a package's own files.
 */
#include "EntryName.h"

#include <QStringList>

bool EntryName::isSafe(const QString &entry)
{
    // Only whole segments are compared: "a/../b" is refused, but "a..b" passes.
    return !entry.startsWith(u'/') && !entry.contains(u'\\') && !entry.contains(QChar(u'\0')) &&
           !entry.split(u'/').contains(QStringLiteral(".."));
}

QString EntryName::reservedPrefix(const QString &project, const QString &name, const QString &type)
{
    return QStringLiteral("%1_%2_%3").arg(project, name, type);
}
