/*
 * Adds up named phase durations in one process-wide Totals guarded by a mutex, and prints them on
 * standard error. Phase objects and add() feed the totals, and report() reads them. Each call does
 * nothing unless enabled() found the variable set on its first call.
 */
#include "RunTimings.h"

#include <QByteArray>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct Totals
{
    std::mutex lock;
    QElapsedTimer sinceStart;
    // In the order the phases first ran.
    std::vector<std::pair<const char *, qint64>> phases;

    Totals() { sinceStart.start(); }
};

Totals &totals()
{
    // This function-local static is built on first use, which also starts the clock that report
    // measures from.
    static Totals kept;
    return kept;
}

} // namespace

bool RunTimings::enabled()
{
    static const bool wanted = qEnvironmentVariableIsSet("WIRO_UPDATER_TIMINGS");
    return wanted;
}

void RunTimings::start()
{
    if (enabled())
        totals();
}

void RunTimings::add(const char *phase, qint64 nanoseconds)
{
    if (!enabled())
        return;
    Totals &kept = totals();
    const std::lock_guard<std::mutex> guard(kept.lock);
    // Names are matched by content, not by pointer, so equal names from different literals share
    // one total.
    for (auto &[name, total] : kept.phases) {
        if (std::strcmp(name, phase) == 0) {
            total += nanoseconds;
            return;
        }
    }
    kept.phases.emplace_back(phase, nanoseconds);
}

void RunTimings::report(const char *moment)
{
    if (!enabled())
        return;
    Totals &kept = totals();
    const std::lock_guard<std::mutex> guard(kept.lock);
    QByteArray line = QByteArray("wiro-updater: timings: ") + moment + " at " +
                      QByteArray::number(kept.sinceStart.elapsed()) + " ms;";
    for (const auto &[name, total] : kept.phases)
        line += ' ' + QByteArray(name) + ' ' + QByteArray::number(total / 1000000) + " ms,";
    // Drops the trailing comma, or the semicolon when there are no phases.
    line.chop(1);
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
}

RunTimings::Phase::Phase(const char *phaseName) : name(phaseName), running(enabled())
{
    if (running)
        clock.start();
}

RunTimings::Phase::~Phase()
{
    stop();
}

void RunTimings::Phase::stop()
{
    if (running)
        add(name, clock.nsecsElapsed());
    running = false;
}
