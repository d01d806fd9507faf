#pragma once

#include "package/JournalFileSystem.h"

// The real calls, with the calls on many files handed to the kernel in a few batches through
// io_uring: the writeback and closing of the staged files, and the removal of a staging area's
// files. Where the kernel offers no io_uring (an old kernel, a sandbox that forbids it), and for
// any call it did not take, the calls are made one by one.
class BatchingFileSystem final : public JournalFileSystem
{
public:
    void writeBackAndClose(const QList<int> &descriptors) override;
    QList<int> unlinkEach(const QList<QByteArray> &paths) override;
};
