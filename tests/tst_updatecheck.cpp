/*
 * Tests UpdateCheck by itself. Each test gets a temporary installation with a messenger and a
 * fresh ScriptedUpdateServer, and makeCheck points a check at that server through an address
 * override. run() starts the messenger with the single argument -updatequery and takes the stretch
 * from the first "<s>" to the last "</s>" in its output. It adds a patches element before
 * "</update>", sends the result, and parses the answer into updates(). On failure run() returns
 * false, leaves updates() empty and sets errorString() to one of two texts. Separate cases cover a
 * hung messenger, a missing messenger and a time deadline.
 */
#include "engine/UpdateCheck.h"
#include "tests/support/ScriptedUpdateServer.h"
#include "tests/support/TestInstallation.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTest>

#include <memory>

namespace {

// Keeps failure cases short. drippingAnswerEndsAtTheDeadline raises it on purpose.
constexpr int shortWait = 600;

// Reported when no connection is made, including when the address cannot be read.
const char *connectError = "Couldn't connect to update server. Check your internet connection.";
// Reported for every failure after connecting: silence, truncation, malformed or oversized
// answers, and a passed deadline.
const char *exchangeError =
    "An error occured while comunicating update server. Check your internet connection.";

// Fills every field of one update, so readsAnAnswerSentInPieces can check each getter.
const QByteArray fullRequest =
    "<request project='wiro' name='core' type='app'><version>2.1</version>"
    "<description>Core</description><copyrights>(c)</copyrights><webpage>http://w</webpage>"
    "<email>a@w</email><changelog>Fixes</changelog><link>http://h/core.zip</link>"
    "<author>W</author><critical>true</critical><timestamp>1700000000</timestamp></request>";

} // namespace

// The update check on its own: a messenger in a temporary installation, an update server on
// loopback.
class TestUpdateCheck : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<UpdateCheck> makeCheck(const QByteArray &serverAddress)
    {
        // The server's own address is given as the override, so no other server is contacted.
        auto check = std::make_unique<UpdateCheck>(
            installation->path(),
            UpdateServerAddress::fromOverrides(QString::fromLatin1(serverAddress), QString()));
        check->setNetworkWait(shortWait);
        return check;
    }

    std::unique_ptr<TestInstallation> installation;
    std::unique_ptr<ScriptedUpdateServer> server;

private slots:
    void init()
    {
        installation = std::make_unique<TestInstallation>();
        // This default output has no component, so the query sent is just the update element with
        // the patches element added.
        installation->setMessengerOutput("<s><update></update></s>");
        server = std::make_unique<ScriptedUpdateServer>();
    }

    void cleanup()
    {
        server.reset();
        installation.reset();
    }

    void sendsTheMessengersQuery_data()
    {
        QTest::addColumn<QByteArray>("standardOutput");
        QTest::addColumn<QByteArray>("standardError");
        QTest::addColumn<QByteArray>("sent");
        // Here the markers are on standard output and standard error has none, so the query comes
        // from standard output.
        QTest::newRow("on standard output, with text around")
            << QByteArray("loading\n<s><update><component version='1' /></update></s>\nbye")
            << QByteArray("warning")
            << QByteArray("<s><update><component version='1' /><patches format='zstd'/></update>"
                          "</s>");
        // Standard output has no markers, so the query is taken from standard error.
        QTest::newRow("on standard error")
            << QByteArray("starting\n") << QByteArray("x<s><update></update></s>y")
            << QByteArray("<s><update><patches format='zstd'/></update></s>");
        // Everything from the first opening marker to the last closing marker is sent, including
        // "b" between the stretches. The patches element is not added because there is no
        // "</update>".
        QTest::newRow("two stretches")
            << QByteArray("a<s>1</s>b<s>2</s>c") << QByteArray() << QByteArray("<s>1</s>b<s>2</s>");
        // When no query can be extracted, an empty body is sent and run() still succeeds.
        QTest::newRow("no markers") << QByteArray("nothing to say") << QByteArray() << QByteArray();
        QTest::newRow("no closing marker")
            << QByteArray("<s><update>") << QByteArray() << QByteArray();
        QTest::newRow("closing marker first")
            << QByteArray("</s>x<s>") << QByteArray() << QByteArray();
        // Each byte above 127 is read as Latin-1 and sent as UTF-8: 0xC4 becomes C3 84, 0x85
        // becomes C2 85 and 0xFF becomes C3 BF.
        QTest::newRow("bytes above 127 as Latin-1 in UTF-8")
            << QByteArray("<s>\xc4\x85\xff</s>") << QByteArray()
            << QByteArray("<s>\xc3\x84\xc2\x85\xc3\xbf</s>");
        // The explicit length of 12 keeps the zero byte. The stretch is found whole and then cut
        // at the zero, leaving "<s>ab".
        QTest::newRow("a zero byte ends the query")
            << QByteArray("<s>ab\0cd</s>", 12) << QByteArray() << QByteArray("<s>ab");
    }

    void sendsTheMessengersQuery()
    {
        QFETCH(QByteArray, standardOutput);
        QFETCH(QByteArray, standardError);
        QFETCH(QByteArray, sent);
        installation->setMessengerOutput(standardOutput, standardError);
        server->setAnswer("<answer/>");
        auto check = makeCheck(server->address());
        QVERIFY(check->run());
        QVERIFY(check->updates().isEmpty());
        QVERIFY(check->errorString().isEmpty());
        QCOMPARE(server->received(), QList<QByteArray>{sent});
        // The messenger records one argument per line, so exactly one argument was passed.
        QCOMPARE(installation->messengerArguments(), QByteArray("-updatequery\n"));
    }

    void readsAnAnswerSentInPieces()
    {
        // The first request has no project or type and says latest, and it yields no update. The
        // request nested in <x> is still counted, so the answer gives two updates.
        const QByteArray answer = ScriptedUpdateServer::answerDocument(
            "<request name='old'><latest/></request>" + fullRequest +
            "<x><request project='wiro' name='pl' type='plugin'><version>\xc5\x82</version>"
            "</request></x>");
        ScriptedUpdateServer::Reply reply;
        // Cuts the answer into 40-byte pieces. A 300-byte answer would become 8 pieces, the last
        // one 20 bytes long.
        for (qsizetype at = 0; at < answer.size(); at += 40)
            reply.pieces << answer.mid(at, 40);
        reply.pieceDelayMs = 5;
        reply.closeAfterReply = false; // the check must not wait for the connection to close
        server->setReply(reply);

        auto check = makeCheck(server->address());
        QVERIFY(check->run());
        const QList<Update> &updates = check->updates();
        QCOMPARE(updates.size(), 2);
        const Update &core = updates[0];
        QCOMPARE(core.getProject(), "wiro");
        QCOMPARE(core.getName(), "core");
        QCOMPARE(core.getType(), "app");
        QCOMPARE(core.getVersion(), "2.1");
        QCOMPARE(core.getDescription(), "Core");
        QCOMPARE(core.getCopyrights(), "(c)");
        QCOMPARE(core.getWebpage(), "http://w");
        QCOMPARE(core.getEmail(), "a@w");
        QCOMPARE(core.getChangelog(), "Fixes");
        QCOMPARE(core.getLink(), "http://h/core.zip");
        QCOMPARE(core.getAuthor(), "W");
        QVERIFY(core.isCritical());
        QCOMPARE(core.getTimestamp(), 1700000000u);
        QCOMPARE(updates[1].getName(), "pl");
        // The version bytes arrive unchanged as UTF-8.
        QCOMPARE(updates[1].getVersion(), "\xc5\x82");
    }

    void failures_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<bool>("closeAfterReply");
        QTest::addColumn<QString>("text");
        QTest::newRow("server silent")
            << QList<QByteArray>() << false << QString::fromLatin1(exchangeError);
        QTest::newRow("closed before the end") << QList<QByteArray>{"<answer><request name='a'>"}
                                               << true << QString::fromLatin1(exchangeError);
        QTest::newRow("stops sending before the end")
            << QList<QByteArray>{"<answer><request name='a'>"} << false
            << QString::fromLatin1(exchangeError);
        QTest::newRow("malformed, connection held open")
            << QList<QByteArray>{"<answer><request></answer>"} << false
            << QString::fromLatin1(exchangeError);
        // Follows the prefix with 17 pieces of 1 MiB each, all inside one unfinished changelog
        // element.
        const QByteArray mebibyte(1024 * 1024, 'x');
        QList<QByteArray> oversized{"<answer><request><changelog>"};
        for (int i = 0; i < 17; ++i)
            oversized << mebibyte;
        QTest::newRow("oversized") << oversized << false << QString::fromLatin1(exchangeError);
    }

    void failures()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(bool, closeAfterReply);
        QFETCH(QString, text);
        // The fields are, in order, pieces, pieceDelayMs and closeAfterReply.
        server->setReply({pieces, 0, closeAfterReply});

        auto check = makeCheck(server->address());
        QVERIFY(!check->run());
        QVERIFY(check->updates().isEmpty());
        QCOMPARE(check->errorString(), text);
    }

    // One answer, one update per component: an answer offering a component twice is refused.
    void sameComponentTwiceIsRefused()
    {
        server->setAnswer(ScriptedUpdateServer::answerDocument(
            "<request project='wiro' name='core' type='app'><version>2.0</version>"
            "<link>http://a/core.zip</link></request>"
            "<request project='wiro' name='core' type='app'><version>2.1</version>"
            "<link>http://b/core.zip</link></request>"));
        auto check = makeCheck(server->address());
        QVERIFY(!check->run());
        QCOMPARE(check->errorString(),
                 QStringLiteral("The update server offered the update core more than once."));
        QVERIFY(check->updates().isEmpty());
    }

    // A server that sends a byte now and then, never silent for a whole network wait, cannot
    // keep the check waiting beyond its deadline.
    void drippingAnswerEndsAtTheDeadline()
    {
        // Sends one byte every 200 ms. That gap is well under the 5000 network wait, so only the
        // 1500 deadline can end the run. An elapsed time under 5000 shows that the deadline, not
        // the network wait, stopped it.
        ScriptedUpdateServer::Reply drip;
        const QByteArray answer = ScriptedUpdateServer::answerDocument(fullRequest);
        for (char byte : answer)
            drip.pieces << QByteArray(1, byte);
        drip.pieceDelayMs = 200;
        server->setReply(drip);
        auto check = makeCheck(server->address());
        check->setNetworkWait(5000);
        check->setDeadline(1500);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!check->run());
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(check->errorString(), QString::fromLatin1(exchangeError));
    }

    void connectionRefused()
    {
        // Listens and then closes, which yields a loopback port that nothing serves, so the
        // connection is refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const QByteArray address = "127.0.0.1:" + QByteArray::number(closed.serverPort());
        closed.close();

        auto check = makeCheck(address);
        QVERIFY(!check->run());
        QCOMPARE(check->errorString(), QString::fromLatin1(connectError));
    }

    void unreadableOverrideTalksToNoServer()
    {
        // A port that cannot be parsed gives the connect error, and nothing is sent.
        auto check = makeCheck("127.0.0.1:not-a-port");
        QVERIFY(!check->run());
        QCOMPARE(check->errorString(), QString::fromLatin1(connectError));
        QVERIFY(server->received().isEmpty());
    }

    void failedCheckDropsEarlierUpdates()
    {
        server->setAnswer(ScriptedUpdateServer::answerDocument(fullRequest));
        auto check = makeCheck(server->address());
        QVERIFY(check->run());
        QCOMPARE(check->updates().size(), 1);

        // The second run fails, and it also clears the update found by the first run.
        server->setReply({{"<answer>"}, 0, true});
        QVERIFY(!check->run());
        QVERIFY(check->updates().isEmpty());
        QCOMPARE(server->received().size(), 2);
    }

    void hungMessengerIsStopped()
    {
        // The messenger prints its query and then sleeps. After the messenger wait of 500 it is
        // stopped, and the output it already printed is still sent.
        installation->setMessengerScript("printf '<s>q</s>'\nexec sleep 60\n");
        server->setAnswer("<answer/>");
        auto check = makeCheck(server->address());
        check->setMessengerWait(500);
        QVERIFY(check->run());
        QCOMPARE(server->received(), QList<QByteArray>{"<s>q</s>"});
    }

    void missingMessengerSendsNothing()
    {
        // With the messenger file removed, an empty body is sent and the check still succeeds.
        QFile::remove(installation->filePath(QStringLiteral("wiro")));
        server->setAnswer("<answer/>");
        auto check = makeCheck(server->address());
        QVERIFY(check->run());
        QCOMPARE(server->received(), QList<QByteArray>{QByteArray()});
    }
};

QTEST_MAIN(TestUpdateCheck)
#include "tst_updatecheck.moc"
