#include "RangeAnswer.h"

namespace {

struct ContentRange
{
    qint64 first = -1;
    qint64 last = -1;
    qint64 whole = -1;
};

// "bytes FIRST-LAST/WHOLE", with a known whole size; anything else is not a part that can
// follow on.
bool readContentRange(const QByteArray &header, ContentRange &range)
{
    const QByteArray value = header.trimmed();
    if (!value.startsWith("bytes "))
        return false;
    const qsizetype dash = value.indexOf('-');
    const qsizetype slash = value.indexOf('/');
    if (dash < 0 || slash < dash)
        return false;
    bool firstRead = false;
    bool lastRead = false;
    bool wholeRead = false;
    range.first = value.mid(6, dash - 6).toLongLong(&firstRead);
    range.last = value.mid(dash + 1, slash - dash - 1).toLongLong(&lastRead);
    range.whole = value.mid(slash + 1).toLongLong(&wholeRead);
    return firstRead && lastRead && wholeRead && range.first >= 0 && range.first <= range.last &&
           range.last < range.whole;
}

} // namespace

RangeAnswer::Verdict RangeAnswer::decide(const Request &request, const Answer &answer)
{
    if (request.offset <= 0) {
        if (answer.status == 206)
            return Verdict::Unrequested;
        return answer.status >= 300 ? Verdict::ErrorStatus : Verdict::Whole;
    }
    if (answer.status == 200)
        return Verdict::Whole;
    if (answer.status == 416)
        return Verdict::StartAgain;
    if (answer.status != 206)
        return answer.status >= 300 ? Verdict::ErrorStatus : Verdict::StartAgain;

    ContentRange range;
    if (!readContentRange(answer.contentRange, range))
        return Verdict::StartAgain;
    // The part must start at the first byte not on disk, run to the package's end, and be of
    // the version whose first part is there.
    const bool follows = range.first == request.offset && range.last == range.whole - 1;
    const bool sameSize = request.wholeSize < 0 || range.whole == request.wholeSize;
    const bool sameVersion = request.validator.isEmpty() || answer.validator.isEmpty() ||
                             answer.validator == request.validator;
    return follows && sameSize && sameVersion ? Verdict::Continues : Verdict::StartAgain;
}
