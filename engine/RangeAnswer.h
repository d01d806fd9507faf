#pragma once

#include <QByteArray>
#include <QtGlobal>

// What the download makes of the answer to one of its GET requests: the package from its first
// byte, the rest of the package it holds part of, a part that does not follow on (so the
// package is asked for whole again), or an answer that no request of the updater's could have
// had. Only the answer's head is needed; an error status is left to the caller to report.
class RangeAnswer
{
public:
    enum class Verdict {
        // The package from its first byte: whatever was written of it goes.
        Whole,
        // The bytes that follow those on disk.
        Continues,
        // Another part, or another version of the package: ask for it whole.
        StartAgain,
        // A part that was never asked for: the answer is refused.
        Unrequested,
        // An error status, for the caller to report.
        ErrorStatus,
    };

    struct Request
    {
        // The first byte asked for; 0 for a request without Range.
        qint64 offset = 0;
        // The validator and whole size of the version whose first part is on disk, when known.
        QByteArray validator;
        qint64 wholeSize = -1;
    };

    struct Answer
    {
        int status = 0;
        QByteArray contentRange;
        // The answer's ETag or, without one, its Last-Modified.
        QByteArray validator;
    };

    static Verdict decide(const Request &request, const Answer &answer);
};
