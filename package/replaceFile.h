#pragma once

#include <QFileDevice>
#include <QString>

// Puts a copy of source at target in one step: the copy is written to a temporary file in the
// target's own directory, given the permissions and renamed over the target. At no moment does
// the target stand missing or half-written; on failure it is left as it was. A target that is a
// symbolic link is replaced, not followed. The target's directory must exist.
bool replaceFile(const QString &source, const QString &target,
                 QFileDevice::Permissions permissions);
