#pragma once

#include <QString>

// A directory that only the user running the updater can reach: nobody else can plant, replace
// or change a file in it between the download and the installation.
class PrivateDirectory
{
public:
    // The directory at path when it is private already (a real directory, not a link, owned by
    // this user, mode 0700) or can be created so; otherwise a fresh private directory beside it,
    // named after it. Ends with "/"; empty when neither can be had.
    static QString claim(const QString &path);
    // Whether claim gave a fresh directory instead of path.
    static bool isFresh(const QString &claimed, const QString &path);
};
