#pragma once

#include <QString>

// Deletes every file of the tree below path, hidden ones included, and keeps its directories,
// empty. Symbolic links are deleted as links and never followed; special files stay. A path
// that does not exist or cannot be listed is left alone.
void removeDir(const QString &path);
