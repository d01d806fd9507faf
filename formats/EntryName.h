#pragma once

#include <QString>

// The names a package may carry, as the builder writes them and the installer accepts them.
class EntryName
{
public:
    // The longest name, in bytes, that an archive may carry to the installer.
    static constexpr int longest = 255;

    // Whether an archive entry or manifest path can be unpacked: no absolute name, no ".."
    // segment, no backslash, no NUL. Other names are refused, whatever the extraction directory
    // holds.
    static bool isSafe(const QString &entry);
    // Files whose names begin with "project_name_type" of their own package are removed by an
    // "add", never installed.
    static QString reservedPrefix(const QString &project, const QString &name, const QString &type);
};
