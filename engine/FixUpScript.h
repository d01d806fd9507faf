#pragma once

#include <QString>

// The messenger's fix-up script, run once an installation is complete: "sh DIR/fix.sh DIR", the
// script and the directory as words of their own (blanks and shell characters in the directory
// do no harm), in a process group of its own so that whatever it started is stopped with it.
class FixUpScript
{
public:
    static constexpr int defaultWaitMs = 60000;

    // Runs the script of directory and waits for it; true when it ended in time (a missing
    // script only makes the shell fail), false when it was stopped after waitMs.
    static bool run(const QString &directory, int waitMs = defaultWaitMs);
};
