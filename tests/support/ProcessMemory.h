#pragma once

#include <QtGlobal>

// This process's resident memory as the kernel counts it, for tests and benchmarks that bound
// or measure what a piece of work holds in memory.
class ProcessMemory
{
public:
    static qint64 residentKiB();
    // The peak resident size since the start, or since the last resetPeak().
    static qint64 peakResidentKiB();
    // Lets the peak resident size start again from the present one.
    static bool resetPeak();
};
