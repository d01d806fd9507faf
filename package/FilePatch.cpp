/*
 * Makes and applies zstd patches with the former file as a reference prefix. make compresses the
 * whole target in one call, at level 19 with long-distance matching and a checksum. apply
 * decompresses in a stream against the same base and hands each decoded piece to the sink. It also
 * checks that the patch is exactly one whole frame.
 */
#include "FilePatch.h"

#include <zstd.h>

#include <memory>

namespace {

// The window must reach from the end of the new file back over the whole base.
int windowLogFor(qsizetype reach)
{
    const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
    int windowLog = bounds.lowerBound;
    // Example: base and target of 3 MiB together reach 3145728 bytes; the loop stops at 22, since
    // 2^21 is 2097152 and 2^22 is 4194304. Any larger reach is capped at the upper bound.
    while (windowLog < bounds.upperBound && (qint64(1) << windowLog) < reach)
        ++windowLog;
    return windowLog;
}

} // namespace

QByteArray FilePatch::make(QByteArrayView base, QByteArrayView target)
{
    const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(),
                                                                       &ZSTD_freeCCtx);
    if (!context)
        return {};
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 19);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog,
                           windowLogFor(base.size() + target.size()));
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
    if (ZSTD_isError(ZSTD_CCtx_refPrefix(context.get(), base.data(), size_t(base.size()))))
        return {};
    // ZSTD_compressBound is the worst-case frame size, so the single compression call has room;
    // the array is then cut to what was written.
    QByteArray patch(qsizetype(ZSTD_compressBound(size_t(target.size()))), Qt::Uninitialized);
    const size_t written = ZSTD_compress2(context.get(), patch.data(), size_t(patch.size()),
                                          target.data(), size_t(target.size()));
    if (ZSTD_isError(written))
        return {};
    patch.truncate(qsizetype(written));
    return patch;
}

Problem FilePatch::apply(QByteArrayView base, QByteArrayView patch, const Sink &sink)
{
    const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(),
                                                                       &ZSTD_freeDCtx);
    if (!context)
        return Problem(QStringLiteral("out of memory"));
    // By default the decoder refuses large windows; the raised limit lets it accept the window
    // that make chose for large files.
    ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax,
                           ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound);
    if (ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), base.data(), size_t(base.size()))))
        return Problem(QStringLiteral("out of memory"));
    // Left uninitialised: most patched files are far smaller than a piece.
    constexpr size_t pieceSize = 1024 * 1024;
    const std::unique_ptr<char[]> piece(new char[pieceSize]);
    ZSTD_inBuffer input{patch.data(), size_t(patch.size()), 0};
    // remaining is zstd's hint of what the frame still needs; 1 only enters the loop, and 0 means
    // the frame ended and all its output was flushed.
    size_t remaining = 1;
    while (remaining != 0) {
        ZSTD_outBuffer output{piece.get(), pieceSize, 0};
        remaining = ZSTD_decompressStream(context.get(), &output, &input);
        if (ZSTD_isError(remaining))
            return Problem(QString::fromLatin1(ZSTD_getErrorName(remaining)));
        if (output.pos > 0 && !sink(piece.get(), qsizetype(output.pos)))
            return Problem(QStringLiteral("the patched file cannot be written"));
        // A frame that needs more than the patch holds is cut short.
        if (remaining != 0 && input.pos == input.size && output.pos < output.size)
            return Problem(QStringLiteral("the patch is cut short"));
    }
    // One frame, and nothing after it.
    if (input.pos != input.size)
        return Problem(QStringLiteral("the patch holds more than one file"));
    return Problem();
}
