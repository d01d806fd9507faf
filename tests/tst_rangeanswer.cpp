/*
 * Checks RangeAnswer::decide, which maps a request and an answer to a Verdict. The request gives
 * the first byte asked for, plus the validator and whole size of the partial package on disk, -1
 * when unknown. The answer gives its status, Content-Range and validator. Each data row is one
 * case; an offset of 0 with no held validator is the request without Range.
 */
#include "engine/RangeAnswer.h"

#include <QTest>

// Registers the enum so QTest can hold it in a data column and QFETCH can read it back.
Q_DECLARE_METATYPE(RangeAnswer::Verdict)

// The download's decision on each answer to a GET, as a table: the request (the first byte
// asked for, the version and whole size of what is on disk) and the answer's head decide.
class TestRangeAnswer : public QObject
{
    Q_OBJECT

private slots:
    void decide_data()
    {
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<QByteArray>("heldValidator");
        QTest::addColumn<qint64>("heldSize");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::addColumn<QByteArray>("validator");
        QTest::addColumn<RangeAnswer::Verdict>("verdict");
        using V = RangeAnswer::Verdict;
        // A quoted entity tag; the same bytes on both sides count as the same version.
        const QByteArray tag = "\"v1\"";

        // A request without Range.
        QTest::newRow("whole package")
            << 0LL << QByteArray() << -1LL << 200 << QByteArray() << tag << V::Whole;
        // A 206 to a request that asked for no range is refused even when it starts at byte 0, as
        // the next row shows.
        QTest::newRow("a part never asked for")
            << 0LL << QByteArray() << -1LL << 206 << QByteArray("bytes 100-39999/40000") << tag
            << V::Unrequested;
        QTest::newRow("a part from 0 never asked for")
            << 0LL << QByteArray() << -1LL << 206 << QByteArray("bytes 0-39999/40000") << tag
            << V::Unrequested;
        QTest::newRow("not found")
            << 0LL << QByteArray() << -1LL << 404 << QByteArray() << QByteArray() << V::ErrorStatus;

        // A request for the rest, from byte 20000 of a 40000-byte package.
        QTest::newRow("the rest") << 20000LL << tag << 40000LL << 206
                                  << QByteArray("bytes 20000-39999/40000") << tag << V::Continues;
        // The answer's validator may be missing; only a different one forces a restart.
        QTest::newRow("the rest, no validator in the answer")
            << 20000LL << tag << 40000LL << 206 << QByteArray("bytes 20000-39999/40000")
            << QByteArray() << V::Continues;
        // With the size unknown beforehand, the answer's whole size is accepted as it comes.
        QTest::newRow("the rest, size not known before")
            << 20000LL << tag << -1LL << 206 << QByteArray("bytes 20000-39999/40000") << tag
            << V::Continues;
        QTest::newRow("blanks around the range")
            << 20000LL << tag << 40000LL << 206 << QByteArray(" bytes 20000-39999/40000 ") << tag
            << V::Continues;
        // The first byte must equal the offset exactly: one byte later (20001) or earlier (19900)
        // both restart.
        QTest::newRow("starts a byte later")
            << 20000LL << tag << 40000LL << 206 << QByteArray("bytes 20001-39999/40000") << tag
            << V::StartAgain;
        QTest::newRow("starts earlier")
            << 20000LL << tag << 40000LL << 206 << QByteArray("bytes 19900-39999/40000") << tag
            << V::StartAgain;
        // A known held size must match the answer's whole size, 40000 here against 40100.
        QTest::newRow("another whole size")
            << 20000LL << tag << 40000LL << 206 << QByteArray("bytes 20000-40099/40100") << tag
            << V::StartAgain;
        QTest::newRow("another version")
            << 20000LL << tag << 40000LL << 206 << QByteArray("bytes 20000-39999/40000")
            << QByteArray("\"v2\"") << V::StartAgain;
        // The part must run to the last byte, whole size minus one: 29999 falls short of 39999.
        QTest::newRow("stops short of the end")
            << 20000LL << tag << 40000LL << 206 << QByteArray("bytes 20000-29999/40000") << tag
            << V::StartAgain;
        // An unknown whole size in the answer is refused even though a size is held.
        QTest::newRow("unknown whole size")
            << 20000LL << tag << 40000LL << 206 << QByteArray("bytes 20000-39999/*") << tag
            << V::StartAgain;
        QTest::newRow("no Content-Range")
            << 20000LL << tag << 40000LL << 206 << QByteArray() << tag << V::StartAgain;
        QTest::newRow("other unit")
            << 20000LL << tag << 40000LL << 206 << QByteArray("items 20000-39999/40000") << tag
            << V::StartAgain;
        // A range whose last byte comes before its first, or whose first is negative, is malformed
        // and restarts.
        QTest::newRow("last before first")
            << 20000LL << tag << 40000LL << 206 << QByteArray("bytes 20000-19999/40000") << tag
            << V::StartAgain;
        QTest::newRow("negative first")
            << 20000LL << tag << 40000LL << 206 << QByteArray("bytes -20000-39999/40000") << tag
            << V::StartAgain;
        // A full 200 answer to a range request counts as the whole package rather than a
        // continuation.
        QTest::newRow("whole instead")
            << 20000LL << tag << 40000LL << 200 << QByteArray() << tag << V::Whole;
        // 416 means the held range cannot be continued, so it gives StartAgain rather than
        // ErrorStatus.
        QTest::newRow("not satisfiable")
            << 20000LL << tag << 40000LL << 416 << QByteArray("bytes */40000") << QByteArray()
            << V::StartAgain;
        // Other error statuses give ErrorStatus whether or not a range was asked for.
        QTest::newRow("server error")
            << 20000LL << tag << 40000LL << 500 << QByteArray() << QByteArray() << V::ErrorStatus;
    }

    // Fills only the fields the table sets; the rest keep their defaults from Request and Answer.
    void decide()
    {
        QFETCH(qint64, offset);
        QFETCH(QByteArray, heldValidator);
        QFETCH(qint64, heldSize);
        QFETCH(int, status);
        QFETCH(QByteArray, contentRange);
        QFETCH(QByteArray, validator);
        QFETCH(RangeAnswer::Verdict, verdict);
        RangeAnswer::Request request;
        request.offset = offset;
        request.validator = heldValidator;
        request.wholeSize = heldSize;
        RangeAnswer::Answer answer;
        answer.status = status;
        answer.contentRange = contentRange;
        answer.validator = validator;
        QCOMPARE(RangeAnswer::decide(request, answer), verdict);
    }
};

QTEST_GUILESS_MAIN(TestRangeAnswer)
#include "tst_rangeanswer.moc"
