/*
 * Reads this process's resident memory figures from the kernel's /proc/self/status and resets the
 * peak through /proc/self/clear_refs.
 */
#include "ProcessMemory.h"

#include <QByteArray>
#include <QFile>

namespace {

qint64 statusKiB(const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        // A line such as "VmRSS:   12345 kB" matches the field "VmRSS"; the text after the colon
        // is trimmed and its first word, 12345, is returned. The result is -1 when the file cannot
        // be opened or no line names the field.
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

qint64 ProcessMemory::residentKiB()
{
    return statusKiB("VmRSS");
}

qint64 ProcessMemory::peakResidentKiB()
{
    return statusKiB("VmHWM");
}

bool ProcessMemory::resetPeak()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    // Writing "5" makes the kernel restart the peak resident size (VmHWM) from the present one;
    // true only when that one byte was written.
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}
