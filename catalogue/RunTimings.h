#pragma once

#include <QElapsedTimer>

// How long the phases of a run take, for the benchmark and for support: kept, and reported on
// standard error, only when the environment variable WIRO_UPDATER_TIMINGS is set; otherwise
// every call costs a test of one flag.
class RunTimings
{
public:
    // Counts the time of a phase from its construction to its destruction; a phase may run
    // several times (once per package), its times add up.
    class Phase
    {
    public:
        explicit Phase(const char *phaseName);
        ~Phase();
        // Ends the phase before the end of its scope.
        void stop();
        Phase(const Phase &) = delete;
        Phase &operator=(const Phase &) = delete;

    private:
        const char *name;
        QElapsedTimer clock;
        bool running = false;
    };

    static bool enabled();
    // The start of the run; the first call of any of these starts it too.
    static void start();
    // Adds time to a phase measured by the caller (a phase that spans events).
    static void add(const char *phase, qint64 nanoseconds);
    // "wiro-updater: timings: MOMENT at N ms; phase N ms, ..." on standard error.
    static void report(const char *moment);
};
