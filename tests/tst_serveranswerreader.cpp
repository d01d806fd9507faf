/*
 * Checks an incremental reader of a server's XML answer against a DOM reading of the same bytes,
 * and checks that its status does not depend on how the bytes are cut. readWithDom builds the
 * expected updates. describe flattens any update list into pipe-separated lines so that lists
 * compare as strings. readInPieces feeds fixed-size pieces and aborts on anything but completion,
 * while outcome feeds chosen cut lengths and reports the status name plus the updates. The slots
 * cover DOM equivalence, decimal timestamps, declared encodings, waiting for the whole document,
 * sticky refusal, cut independence and the size limit.
 */
#include "engine/ServerAnswerReader.h"

#include <QDomDocument>
#include <QRandomGenerator>
#include <QTest>

namespace {

using Status = ServerAnswerReader::Status;

// The answer as a DOM reads it, element by element, as the reference for the incremental
// reader: the outcome must not depend on how the answer is read.
QList<Update> readWithDom(const QByteArray &answer)
{
    // qFatal ends the whole test run, because a row whose reference answer does not parse cannot
    // give an expected result.
    QDomDocument document;
    if (!document.setContent(answer))
        qFatal("reference document does not parse");
    QList<Update> updates;
    // elementsByTagName finds request elements at any depth in document order, including the root
    // and requests nested inside another request's text.
    const QDomNodeList requests = document.elementsByTagName(QStringLiteral("request"));
    for (int i = 0; i < requests.size(); ++i) {
        const QDomElement request = requests.at(i).toElement();
        // namedItem looks only at direct children, so a latest element that is a grandchild does
        // not skip the request, which is why that row expects one update.
        if (!request.namedItem(QStringLiteral("latest")).isNull() ||
            !request.namedItem(QStringLiteral("noSuchUpdate")).isNull() ||
            !request.namedItem(QStringLiteral("noSuchComponent")).isNull())
            continue;
        // firstChildElement takes only the first direct child of that name, text() joins all
        // descendant text, and a missing child gives an empty string.
        const auto text = [&](const char *name) {
            return request.firstChildElement(QString::fromLatin1(name)).text();
        };
        const auto utf8 = [](const QString &s) {
            return s.toUtf8().toStdString();
        };
        // Base-10 toUInt fails on "", "12a", "0x10", "-1" and 4294967296, and each failure gives
        // 0; "010" gives 10 and 4294967295 fits in uint.
        bool isNumber = false;
        const uint timestamp = text("timestamp").toUInt(&isNumber, 10);
        // Critical only on the exact text "true", so "True" and " true" are normal.
        updates.append(Update(
            utf8(request.attribute(QStringLiteral("project"))),
            utf8(request.attribute(QStringLiteral("name"))),
            utf8(request.attribute(QStringLiteral("type"))), utf8(text("version")),
            utf8(text("description")), utf8(text("copyrights")), utf8(text("author")),
            utf8(text("webpage")), utf8(text("email")), utf8(text("changelog")), utf8(text("link")),
            text("critical") == QStringLiteral("true"), isNumber ? timestamp : 0));
    }
    return updates;
}

// Fields are joined in a fixed order, with version as the fourth field. For example, an update
// with only version 1.0 set reads "|||1.0||||||||normal|0": seven empty fields follow the version.
QStringList describe(const QList<Update> &updates)
{
    QStringList lines;
    for (const Update &u : updates) {
        lines << QString::fromUtf8((u.getProject() + "|" + u.getName() + "|" + u.getType() + "|" +
                                    u.getVersion() + "|" + u.getDescription() + "|" +
                                    u.getCopyrights() + "|" + u.getAuthor() + "|" + u.getWebpage() +
                                    "|" + u.getEmail() + "|" + u.getChangelog() + "|" + u.getLink())
                                       .c_str()) +
                     (u.isCritical() ? QStringLiteral("|critical|") : QStringLiteral("|normal|")) +
                     QString::number(u.getTimestamp());
    }
    return lines;
}

// A pieceSize equal to the answer's size feeds everything at once, and 1 feeds byte by byte.
// Feeding stops at Complete, so trailing bytes are never given.
QList<Update> readInPieces(const QByteArray &answer, qsizetype pieceSize)
{
    ServerAnswerReader reader;
    for (qsizetype at = 0; at < answer.size(); at += pieceSize) {
        const Status status = reader.addData(answer.mid(at, pieceSize));
        if (status == Status::Complete)
            break;
        if (status != Status::NeedMoreData)
            qFatal("reader refused a well-formed answer");
    }
    // Reached without a break when every piece left the reader still waiting, so an unfinished
    // answer aborts here.
    if (reader.status() != Status::Complete)
        qFatal("reader did not complete a whole answer");
    return reader.updates();
}

// The reader's outcome for the answer cut at these lengths (the rest in one piece): the status,
// then the updates on offer when complete.
QStringList outcome(const QByteArray &answer, const QList<qsizetype> &cuts)
{
    ServerAnswerReader reader;
    qsizetype at = 0;
    for (const qsizetype length : cuts) {
        // The piece that changes the status is not added to at, and no further cuts are fed.
        if (reader.addData(answer.mid(at, length)) != Status::NeedMoreData)
            break;
        at += length;
    }
    // An empty cuts list feeds the whole answer here. Cuts that run past the end make mid return
    // an empty piece.
    if (reader.status() == Status::NeedMoreData)
        reader.addData(answer.mid(at));
    // Indexing by the status's integer value assumes the enumerators are NeedMoreData, Complete,
    // Malformed and TooLarge, starting at zero.
    static const QStringList names{"needs more data", "complete", "malformed", "too large"};
    QStringList result{names.at(static_cast<int>(reader.status()))};
    if (reader.status() == Status::Complete)
        result << describe(reader.updates());
    return result;
}

} // namespace

class TestServerAnswerReader : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives an answer and the number of updates the DOM reference offers, which the test
    // checks before comparing.
    void readsAsADomWould_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("offered");
        QTest::newRow("one full update")
            << QByteArray("<?xml version='1.0'?><r><request project='wiro' name='core' "
                          "type='app'><version>2.1</version><description>New core"
                          "</description><copyrights>(c) W</copyrights><webpage>http://w"
                          "</webpage><email>a@w</email><changelog>- fixes\n- more</changelog>"
                          "<link>http://h/core.zip</link><author>W team</author>"
                          "<critical>true</critical><timestamp>1700000000</timestamp>"
                          "</request></r>")
            << 1;
        QTest::newRow("the three no-update children")
            << QByteArray("<r><request name='a'><latest/></request><request name='b'>"
                          "<noSuchUpdate/></request><request name='c'><noSuchComponent/>"
                          "</request></r>")
            << 0;
        QTest::newRow("latest beside a version")
            << QByteArray("<r><request name='a'><version>2</version><latest/></request></r>") << 0;
        QTest::newRow("latest only as a grandchild")
            << QByteArray("<r><request name='a'><x><latest/></x></request></r>") << 1;
        QTest::newRow("no children at all") << QByteArray("<r><request project='p'/></r>") << 1;
        // With the DOM, request 1's version reads "abc" because text() includes the nested
        // request's "b", request 2's reads "b", and request 3 has no children: three updates.
        QTest::newRow("nested at different depths")
            << QByteArray("<r><request name='1'><version>a<request name='2'><version>b"
                          "</version></request>c</version></request><x><y><request name='3'/>"
                          "</y></x></r>")
            << 3;
        QTest::newRow("the root is a request")
            << QByteArray("<request name='r'><version>1</version></request>") << 1;
        QTest::newRow("only the first child of a name counts")
            << QByteArray("<r><request><version>1</version><version>2</version></request></r>")
            << 1;
        // a is normal with timestamp 0 (empty), b is normal with 0 ("12a"), c gets 0 because the
        // value overflows uint, and d is critical with 4294967295.
        QTest::newRow("critical and timestamp edges")
            << QByteArray("<r><request name='a'><critical>True</critical><timestamp></timestamp>"
                          "</request><request name='b'><critical> true</critical><timestamp>"
                          "12a</timestamp></request><request name='c'><timestamp>4294967296"
                          "</timestamp></request><request name='d'><timestamp>4294967295"
                          "</timestamp><critical>true</critical></request></r>")
            << 4;
        // Entities are decoded and CDATA counts as text. Whatever the DOM keeps of blanks and
        // comments, the reader must match it.
        QTest::newRow("white space, entities, CDATA and comments")
            << QByteArray("<r><request><version>  </version><description>x <b>y</b> "
                          "<![CDATA[  ]]> z &amp; &lt;q&gt; </description><changelog>a <!-- c "
                          "--> b\n  <i> </i>\n</changelog><email>&#x142;&#322;</email>"
                          "<link>  http://h/a.zip  </link></request></r>")
            << 1;
        QTest::newRow("unknown elements and attributes")
            << QByteArray("<r><other><version>9</version></other><request project='p' extra='e'>"
                          "<version>1</version><unknown>u</unknown></request></r>")
            << 1;
        // No request at all still completes, just with no updates.
        QTest::newRow("no request element") << QByteArray("<nothing/>") << 0;
    }

    void readsAsADomWould()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, offered);
        const QStringList expected = describe(readWithDom(answer));
        QCOMPARE(expected.size(), offered);
        QCOMPARE(describe(readInPieces(answer, answer.size())), expected);
        // Byte-by-byte and 7-byte pieces put cuts inside tags, attributes and entities at varying
        // offsets.
        QCOMPARE(describe(readInPieces(answer, 1)), expected);
        QCOMPARE(describe(readInPieces(answer, 7)), expected);
    }

    // The timestamp is a decimal number and nothing else: no octal, no hexadecimal.
    void timestampIsDecimal_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<uint>("timestamp");
        QTest::newRow("plain") << QByteArray("1765500000") << 1765500000u;
        QTest::newRow("leading zero") << QByteArray("010") << 10u;
        QTest::newRow("hexadecimal prefix") << QByteArray("0x10") << 0u;
        QTest::newRow("negative") << QByteArray("-1") << 0u;
    }

    void timestampIsDecimal()
    {
        QFETCH(QByteArray, text);
        QFETCH(uint, timestamp);
        // A piece size of 1000 covers these short answers in one piece.
        const QList<Update> updates =
            readInPieces("<r><request><timestamp>" + text + "</timestamp></request></r>", 1000);
        QCOMPARE(updates.size(), 1);
        QCOMPARE(updates.first().getTimestamp(), timestamp);
    }

    void decodesTheDeclaredEncoding_data()
    {
        QTest::addColumn<QByteArray>("answer");
        const QString polish = QStringLiteral("Zażółć gęślą jaźń");
        QTest::newRow("UTF-8 without declaration")
            << "<r><request><description>" + polish.toUtf8() + "</description></request></r>";
        QTest::newRow("UTF-8 declared")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r><request><description>" +
                   polish.toUtf8() + "</description></request></r>";
        // These ISO-8859-2 bytes must decode to the same text as the UTF-8 rows, which the test
        // checks against the string literal.
        QByteArray latin2 = "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><r><request>"
                            "<description>Za\xbf\xf3\xb3\xe6 g\xea\xb6l\xb1 ja\xbc\xf1"
                            "</description></request></r>";
        QTest::newRow("ISO-8859-2 declared") << latin2;
        // XML lets the declaration quote with either mark and put blanks around "=".
        QByteArray quoted = latin2;
        quoted.replace("version=\"1.0\" encoding=\"ISO-8859-2\"",
                       "version='1.0' encoding='ISO-8859-2'");
        QTest::newRow("ISO-8859-2 declared in single quotes") << quoted;
        QByteArray spaced = latin2;
        spaced.replace("encoding=\"ISO-8859-2\"", "encoding = \"iso-8859-2\"");
        QTest::newRow("ISO-8859-2 declared with blanks, in lower case") << spaced;
        QByteArray mixed = latin2;
        mixed.replace("version=\"1.0\" encoding=\"ISO-8859-2\"",
                      "version=\"1.0\"\tencoding='ISO-8859-2'");
        QTest::newRow("ISO-8859-2 declared after a tab, quotes mixed") << mixed;
    }

    void decodesTheDeclaredEncoding()
    {
        QFETCH(QByteArray, answer);
        // Feeding byte by byte also splits the XML declaration, so the encoding must be found
        // across pieces.
        for (const qsizetype pieceSize : {answer.size(), qsizetype(1)}) {
            const QList<Update> updates = readInPieces(answer, pieceSize);
            QCOMPARE(updates.size(), 1);
            QCOMPARE(QString::fromStdString(updates.first().getDescription()),
                     QStringLiteral("Zażółć gęślą jaźń"));
        }
    }

    void waitsForAWholeDocument()
    {
        ServerAnswerReader reader;
        // An empty piece changes nothing.
        QCOMPARE(reader.addData(QByteArray()), Status::NeedMoreData);
        QCOMPARE(reader.addData("<r><request name='a'>"), Status::NeedMoreData);
        QCOMPARE(reader.addData("</request>"), Status::NeedMoreData);
        // Completion comes when the root element closes. The unfinished "<ignored" after it is not
        // read, and later data leaves the status Complete.
        QCOMPARE(reader.addData("</r><ignored"), Status::Complete);
        QCOMPARE(reader.addData("more"), Status::Complete);
        QCOMPARE(reader.updates().size(), 1);
    }

    void refusesMalformedAnswersAtOnce_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("mismatched tags") << QByteArray("<r><request></r>");
        QTest::newRow("not XML") << QByteArray("HTTP/1.1 400 Bad Request\r\n");
        QTest::newRow("bad attribute") << QByteArray("<r a=b>");
        QTest::newRow("undeclared entity") << QByteArray("<r>&nope;");
    }

    void refusesMalformedAnswersAtOnce()
    {
        QFETCH(QByteArray, answer);
        ServerAnswerReader reader;
        // The second call shows Malformed is sticky: a closing tag afterwards does not recover the
        // reader.
        QCOMPARE(reader.addData(answer), Status::Malformed);
        QCOMPARE(reader.addData("</r>"), Status::Malformed);
    }

    // Same bytes, same outcome, however the answer is cut.
    void outcomeDependsOnTheBytesAlone_data()
    {
        // Expected is the status name, then, when complete, one describe line per update.
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QStringList>("expected");
        const QStringList noUpdate{"complete"};
        const QStringList malformed{"malformed"};
        const QString update = "|1.0||||||||normal|0"; // after project, name and type
        // The bad byte lies after the root's end, so it is never decoded.
        QTest::newRow("undecodable byte after the end") << QByteArray("<r/>\xbe") << noUpdate;
        QTest::newRow("undecodable byte in a text")
            << QByteArray("<r><request name='a'>\xbe</request></r>") << malformed;
        QTest::newRow("undecodable byte in an attribute")
            << QByteArray("<r><request name='\xff'/></r>") << malformed;
        QTest::newRow("end of a CDATA section in a text")
            << QByteArray("<r><request>a]]>b</request></r>") << malformed;
        // Brackets without a following ">" are ordinary text.
        QTest::newRow("brackets in a text") << QByteArray("<r><request>]]]</request></r>")
                                            << QStringList{"complete", "|||||||||||normal|0"};
        // Built with an explicit length so that the NUL and the bytes after it stay in the array.
        QTest::newRow("NUL in a text")
            << QByteArray("<r><request>a\0b</request></r>", 28) << malformed;
        QTest::newRow("declared UTF-16, written in ASCII")
            << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-16\"?><r/>") << malformed;
        QTest::newRow("declared encoding unknown")
            << QByteArray("<?xml version=\"1.0\" encoding=\"x-none\"?><r/>") << malformed;
        QTest::newRow("UTF-8 mark, declared ISO-8859-2")
            << QByteArray("\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><r/>")
            << malformed;
        QTest::newRow("UTF-8 mark, declared UTF-8")
            << QByteArray("\xef\xbb\xbf<?xml version='1.0' encoding='utf-8'?><r><request>"
                          "<version>1.0</version></request></r>")
            << QStringList{"complete", "||" + update};
        const QString wide = QStringLiteral("<r><request name='\u017c'><version>1.0</version>"
                                            "</request></r>");
        // Raw UTF-16 code units of the QString follow a little-endian byte-order mark.
        QTest::newRow("UTF-16 with byte-order mark")
            << "\xff\xfe" +
                   QByteArray(reinterpret_cast<const char *>(wide.utf16()), wide.size() * 2)
            << QStringList{"complete", QStringLiteral("|\u017c|") + update};
        const QString astral = QStringLiteral("<r><request name='\U0001F600'><version>1.0"
                                              "</version></request></r>");
        QTest::newRow("UTF-16 surrogate pair")
            << "\xff\xfe" +
                   QByteArray(reinterpret_cast<const char *>(astral.utf16()), astral.size() * 2)
            << QStringList{"complete", QStringLiteral("|\U0001F600|") + update};
        QTest::newRow("UTF-16, a surrogate pair in a tag's name")
            << QByteArray("<\0\xdb\x06\xdd\xff\0\x03<<\0\xdb\x06\xdd\xff\0000\0", 18)
            << QStringList{"needs more data"};
        // A lead byte at the very end waits for its continuation instead of failing.
        QTest::newRow("multi-byte character, truncated")
            << QByteArray("<r><request><version>\xc5") << QStringList{"needs more data"};
        // A declaration padded with 2000 blanks and no "?>" is refused rather than waited on
        // forever.
        QTest::newRow("declaration never ending")
            << "<?xml version='1.0' " + QByteArray(2000, ' ') << malformed;
        // The target is xml-stylesheet, so this is a processing instruction and not a declaration.
        QTest::newRow("processing instruction, not a declaration")
            << QByteArray("<?xml-stylesheet href='a'?><r/>") << noUpdate;
    }

    void outcomeDependsOnTheBytesAlone()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QStringList, expected);
        QCOMPARE(outcome(answer, {}), expected);
        QCOMPARE(outcome(answer, QList<qsizetype>(answer.size(), 1)), expected);
        // Fixed seeds make any failing cut pattern repeat. bounded(1, 8) gives cuts of 1 to 7
        // bytes, and the last cut may run past the end.
        for (quint32 seed = 1; seed <= 20; ++seed) {
            QRandomGenerator random(seed);
            QList<qsizetype> cuts;
            for (qsizetype total = 0; total < answer.size(); total += cuts.last())
                cuts << random.bounded(1, 8);
            QCOMPARE(outcome(answer, cuts), expected);
        }
    }

    // Bytes beyond the size limit are never read: a document that ends within it is complete,
    // whatever follows and however it arrives.
    void sizeLimitCountsOnlyTheBytesRead()
    {
        // The prefix is 45 bytes and the suffix 26, so the answer is maximumAnswerSize - 29 bytes
        // long and ends within the limit.
        const QByteArray answer = "<r><request><version>1.0</version><changelog>" +
                                  QByteArray(ServerAnswerReader::maximumAnswerSize - 100, 'x') +
                                  "</changelog></request></r>";
        // The 200 extra bytes push the total 171 bytes past the limit, but all of them follow the
        // root's end.
        const QByteArray beyond = answer + QByteArray(200, 'y');
        for (const QByteArray &bytes : {answer, beyond}) {
            QCOMPARE(outcome(bytes, {}).value(0), QStringLiteral("complete"));
            // Whole 4096-byte pieces, with the remainder going in one last piece.
            QCOMPARE(outcome(bytes, QList<qsizetype>(bytes.size() / 4096, 4096)).value(0),
                     QStringLiteral("complete"));
        }
        // Here beyond.left(maximumAnswerSize + 1) minus 40 leaves maximumAnswerSize - 39 bytes,
        // ten short of the answer's end, so the closing tags are missing while the size stays
        // within the limit.
        const QByteArray unfinished = beyond.left(ServerAnswerReader::maximumAnswerSize + 1);
        QCOMPARE(outcome(unfinished.left(unfinished.size() - 40), {}).value(0),
                 QStringLiteral("needs more data"));
        // 6 bytes of markup plus maximumAnswerSize filler bytes, with no end in sight, passes the
        // limit.
        QCOMPARE(outcome("<r><a>" + QByteArray(ServerAnswerReader::maximumAnswerSize, 'x'), {}),
                 QStringList{"too large"});
    }

    void refusesOversizedAnswers()
    {
        ServerAnswerReader reader;
        const QByteArray filler(1024 * 1024, 'x');
        // 23 bytes plus fifteen 1 MiB pieces are still accepted, and the sixteenth passes the
        // limit. That places maximumAnswerSize between 15 MiB + 23 and 16 MiB + 23 bytes.
        QCOMPARE(reader.addData("<r><request><changelog>"), Status::NeedMoreData);
        for (int i = 0; i < 15; ++i)
            QCOMPARE(reader.addData(filler), Status::NeedMoreData);
        QCOMPARE(reader.addData(filler), Status::TooLarge);
        // TooLarge is sticky, even for bytes that would finish the document.
        QCOMPARE(reader.addData("</changelog></request></r>"), Status::TooLarge);
    }
};

// Runs the tests without a GUI application; the moc include is needed because the Q_OBJECT class
// is declared in this file.
QTEST_GUILESS_MAIN(TestServerAnswerReader)
#include "tst_serveranswerreader.moc"
