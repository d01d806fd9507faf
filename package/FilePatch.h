#pragma once

#include "formats/Problem.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>

// A binary patch of a file against the version of it that an installation holds: one zstd frame
// of the new file, compressed with the former file as its prefix (what `zstd --patch-from`
// makes), so that only what differs costs bytes.
class FilePatch
{
public:
    using Sink = std::function<bool(const char *data, qsizetype size)>;

    // The patch that makes target from base.
    static QByteArray make(QByteArrayView base, QByteArrayView target);
    // Applies a patch to base, handing the result on in pieces; a problem when the patch is
    // damaged, was made against another base, or the sink refuses a piece.
    static Problem apply(QByteArrayView base, QByteArrayView patch, const Sink &sink);
};
