/*
 * Tests a release server from outside, through its update port, its HTTP port, an updater engine
 * and its program. Before each test, init builds a temporary release directory and starts a
 * ReleaseServer on loopback with ports the system picks. The release directory holds a core
 * package, its INI description, a sibling directory that shares its name's beginning, and two
 * symbolic links. Update tests send XML queries over plain sockets, then compare the answer byte
 * for byte or reduce it with summary. HTTP tests check the status line, Content-Length and body.
 * Engine tests point WiroUpdaterEngine at the server, and program tests start the server binary
 * and read its first output line.
 */
#include "engine/WiroUpdaterEngine.h"
#include "publisher/PackageSigner.h"
#include "server/ReleaseServer.h"
#include "tests/support/PackageSandbox.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestInstallation.h"

#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <csignal>
#include <memory>

#include <signal.h>

namespace {

// Wraps component elements in the shape the server reads: an s root holding one update element.
// With an empty argument it yields an update with no children, as in the "no components" row.
QByteArray query(const QByteArray &components)
{
    return "<s><update>" + components + "</update></s>";
}

// Pastes the values unescaped between single quotes, in the order project, name, type, version, so
// rows can put raw markup such as a character reference in a name. With the defaults,
// component("core", "1.0") names the release that init describes.
QByteArray component(const QByteArray &name, const QByteArray &version,
                     const QByteArray &type = "app", const QByteArray &project = "wiro")
{
    return "<component project='" + project + "' name='" + name + "' type='" + type +
           "' version='" + version + "' />";
}

// "name: first child" per request of an answer, and "malformed" for an answer that is not XML.
QStringList summary(const QByteArray &answer)
{
    // One entry per request element, in document order.
    QStringList requests;
    QXmlStreamReader reader(answer);
    // depth counts open elements: the answer root is 1 and a request is 2, so the request's first
    // child sits at 3. For <answer><request name="core"><version>2.0</version><description>… the
    // result is "core: version".
    int depth = 0;
    QString name;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            // Remembers the request's name until its first child is seen. The reader has already
            // resolved entities in the attribute value.
            if (reader.name() == QStringLiteral("request"))
                name = reader.attributes().value(QStringLiteral("name")).toString();
            else if (depth == 3 && !name.isEmpty()) {
                requests << name + QStringLiteral(": ") + reader.name().toString();
                // Clearing the name keeps later children of the same request, such as description
                // or link, out of the list.
                name.clear();
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    // Any parse error replaces the whole list, so an answer that is not XML cannot equal an
    // expected list of requests.
    return reader.hasError() ? QStringList{QStringLiteral("malformed")} : requests;
}

} // namespace

// The reference server serves on a thread of its own, as it would in a process of its own: the
// tests talk to it with blocking sockets and with the engine's blocking check.
class TestUpdateServer : public QObject
{
    Q_OBJECT

private:
    // Owns the release directory for one test. It is recreated in init and removed in cleanup.
    std::unique_ptr<QTemporaryDir> release;
    // The server under test. It listens on loopback with both ports chosen by the system, so tests
    // read its ports rather than assume them.
    std::unique_ptr<ReleaseServer> server;
    // The exact bytes written as core-2.0.zip, kept so that downloads can be compared with them.
    QByteArray corePackage;

    // Talks to the fixture server's update port.
    QByteArray exchange(const QList<QByteArray> &pieces) const
    {
        return exchangeOn(server->updatePort(), pieces);
    }

    // Static and given a port, so that it can also reach a server program started as a separate
    // process.
    static QByteArray exchangeOn(quint16 port, const QList<QByteArray> &pieces)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        // The returned placeholder is not a valid answer, so a failed connection fails the
        // comparisons that follow rather than passing as an empty answer.
        if (!socket.waitForConnected(5000))
            return "<no connection>";
        // Each piece is written and flushed separately; the pieces may still reach the server
        // together, since TCP keeps no boundaries.
        for (const QByteArray &piece : pieces) {
            socket.write(piece);
            socket.waitForBytesWritten(5000);
        }
        QByteArray answer;
        // Reads until the server closes the connection or five seconds pass with no data. An
        // answer therefore ends when the server hangs up.
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
            answer += socket.readAll();
        // The last readAll collects bytes that arrived together with the disconnect, after the
        // loop stopped waiting.
        return answer + socket.readAll();
    }

    // The first package the engine downloaded, through the file it keeps open.
    static QByteArray downloadedPackage(WiroUpdaterEngine &engine)
    {
        // Opens the handle the engine returns with DontCloseHandle, so destroying this QFile
        // leaves the engine's handle open. The handle's offset is shared with the engine and may
        // stand at the end after writing, so the read must start with seek(0).
        QFile file;
        if (!file.open(engine.downloadedPackage(0), QIODevice::ReadOnly,
                       QFileDevice::DontCloseHandle) ||
            !file.seek(0))
            return "<missing>";
        return file.readAll();
    }

    // Updaters of the environment talk to the reference server.
    void pointAtTheReleaseServer(TestEnvironment &environment) const
    {
        // The ports are read after listen because init asks for port 0 on both sides.
        environment.set("WIRO_UPDATE_SERVER",
                        "127.0.0.1:" + QByteArray::number(server->updatePort()));
        environment.set("WIRO_UPDATE_HTTP_PORT", QByteArray::number(server->httpPort()));
    }

    // Each entry in headers must end with CRLF; the CRLF appended last is the blank line that ends
    // the head.
    QByteArray httpRequest(const QByteArray &request, const QByteArray &headers = {}) const
    {
        return httpExchange(request + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    }

    // Sends the bytes exactly as given, so tests can send malformed or pipelined requests that
    // httpRequest cannot build.
    QByteArray httpExchange(const QByteArray &bytes) const
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server->httpPort());
        if (!socket.waitForConnected(5000))
            return "<no connection>";
        socket.write(bytes);
        QByteArray response;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
            response += socket.readAll();
        return response + socket.readAll();
    }

private slots:
    void init()
    {
        // A new directory per test, so files one test writes never reach another.
        release = std::make_unique<QTemporaryDir>();
        // 300 × 1024 = 307200 'z' bytes followed by "end" gives 307203 bytes. Indices 307200 to
        // 307202 hold "end", which the size and range rows in httpSide_data rely on.
        corePackage = QByteArray(300 * 1024, 'z') + "end";
        QFile package(release->filePath("core-2.0.zip"));
        QVERIFY(package.open(QIODevice::WriteOnly));
        package.write(corePackage);
        package.close();
        // The description is written as INI through QSettings; the keys below are the ones the
        // update answers are checked against.
        QSettings core(release->filePath("core.release"), QSettings::IniFormat);
        core.setValue("project", "wiro");
        core.setValue("name", "core");
        core.setValue("type", "app");
        core.setValue("version", "2.0");
        core.setValue("description", "Wiro core");
        core.setValue("changelog", "Faster start\nSmaller window");
        core.setValue("critical", "true");
        core.setValue("timestamp", "1765500000");
        core.setValue("package", "core-2.0.zip");
        core.sync();
        // A directory beside the release whose name begins like it, and links to it and inside.
        QVERIFY(QDir().mkpath(release->path() + "-sibling"));
        // The sibling's path is the release path with "-sibling" appended, so a check that only
        // compares path prefixes as strings would take it for a path inside the release.
        PackageSandbox::writeFile(release->path() + "-sibling/secret", "secret");
        // An absolute link inside the release that resolves to the sibling's file, outside the
        // release.
        QVERIFY(QFile::link(release->path() + "-sibling/secret", release->filePath("out.zip")));
        // A relative link that resolves to the package inside the release.
        QVERIFY(QFile::link("core-2.0.zip", release->filePath("alias.zip")));

        // The server is created after the release files exist, so its first reading of the release
        // sees them.
        server = std::make_unique<ReleaseServer>(release->path());
        // Port 0 for both updates and HTTP lets the system pick free ports. The third argument is
        // an optional HTTP port: 0 asks for one, while nullopt, as in linksFollowTheSettings,
        // serves no HTTP.
        QVERIFY2(server->listen(QHostAddress::LocalHost, 0, 0), qPrintable(server->errorString()));
    }

    void cleanup()
    {
        // The server goes first, before the directories it serves are removed.
        server.reset();
        // The sibling lies outside the temporary directory, so resetting release would not remove
        // it.
        QDir(release->path() + "-sibling").removeRecursively();
        release.reset();
    }

    void answers_data()
    {
        // query is the raw request sent to the update port; requests is its expected summary.
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QStringList>("requests");
        QTest::newRow("equal version")
            << query(component("core", "2.0")) << QStringList{"core: latest"};
        QTest::newRow("unknown component")
            << query(component("theme", "1.0")) << QStringList{"theme: noSuchComponent"};
        QTest::newRow("type differs")
            << query(component("core", "1.0", "plugin")) << QStringList{"core: noSuchComponent"};
        // A component is its project, name and type together.
        QTest::newRow("project differs") << query(component("core", "1.0", "app", "other"))
                                         << QStringList{"core: noSuchComponent"};
        // Project names are compared with case: "Wiro" does not match the release's "wiro".
        QTest::newRow("project differs in case") << query(component("core", "1.0", "app", "Wiro"))
                                                 << QStringList{"core: noSuchComponent"};
        // Without a project attribute the component matches no release; no project is assumed.
        QTest::newRow("no project")
            << QByteArray("<s><update><component name='core' type='app' version='1.0' />"
                          "</update></s>")
            << QStringList{"core: noSuchComponent"};
        // Each component gets its own request in query order, so a foreign project's core does not
        // hide ours.
        QTest::newRow("another project's core beside ours")
            << query(component("core", "1.0", "app", "other") + component("core", "1.0"))
            << QStringList{"core: noSuchComponent", "core: version"};
        // The same project mismatch, written with double quotes and followed by a comment, so only
        // a real XML reading of attributes gives this answer.
        QTest::newRow("project differs, read by the XML reader")
            << QByteArray("<s><update><component project=\"other\" name=\"core\" type=\"app\" "
                          "version=\"1.0\"/><!-- --></update></s>")
            << QStringList{"core: noSuchComponent"};
        QTest::newRow("older version")
            << query(component("core", "1.0")) << QStringList{"core: version"};
        QTest::newRow("several") << query(component("core", "1.0") + component("theme", "1.0"))
                                 << QStringList{"core: version", "theme: noSuchComponent"};
        QTest::newRow("no components") << query("") << QStringList{};
        // As an XML reader reads them, however the markup is written.
        QTest::newRow("double quotes, blanks around =")
            << QByteArray("<s>\n<update>\n <component project = \"wiro\" name=\"core\" "
                          "type=\"app\" version=\"2.0\"/>\n</update>\n</s>")
            << QStringList{"core: latest"};
        // The character reference resolves to a letter of the name, and the name then matches
        // core, as the expected row shows.
        QTest::newRow("character reference")
            << query(component("co&#114;e", "2.0")) << QStringList{"core: latest"};
        QTest::newRow("comment between components")
            << query(component("core", "2.0") + "<!-- a plugin -->" + component("theme", "1.0"))
            << QStringList{"core: latest", "theme: noSuchComponent"};
        // Without a blank between attributes the markup is not well-formed, so no request may be
        // answered for it.
        QTest::newRow("attributes run together")
            << QByteArray("<s><update><component project='wiro'name='core' type='app' "
                          "version='1' /></update></s>")
            << QStringList{};
        // A repeated attribute is not well-formed XML either, with the same expected result.
        QTest::newRow("repeated attribute")
            << QByteArray("<s><update><component project='wiro' name='core' name='core' "
                          "type='app' version='1' /></update></s>")
            << QStringList{};
        QTest::newRow("malformed query")
            << QByteArray("<s><update><component name='core'</s>") << QStringList{};
        // Neither an s nor an update element is present, so there is nothing to answer.
        QTest::newRow("no markers") << QByteArray("hello</s>") << QStringList{};
    }

    void answers()
    {
        QFETCH(QByteArray, query);
        QFETCH(QStringList, requests);
        // Each row's query goes out in one piece, and only the summary is compared.
        QCOMPARE(summary(exchange({query})), requests);
    }

    // The answer, byte for byte: every updater, the earliest included, reads these names in
    // this order. The release is read anew when its descriptions change.
    void answerIsKnownBytes()
    {
        // Written by hand rather than through QSettings, so the file holds a quoted changelog with
        // an escaped newline. The description also has markup characters that the answer must
        // escape and every optional key in a fixed order.
        PackageSandbox::writeFile(
            release->filePath("core.release"),
            "project=wiro\nname=core\ntype=app\nversion=2.0\n"
            "description=Wiro <core> & co\n"
            "changelog=\"Faster start\\nSmaller window\"\n"
            "critical=true\ntimestamp=1765500000\nauthor=Wiro team\n"
            "copyrights=(c) Wiro\nwebpage=https://wiro.example/\n"
            "email=updates@wiro.example\npackage=core-2.0.zip\n"
            "size=307203\nsha256=ab12\nsignature=c2ln\nsignature2=dGV4dA==\n");
        // The link is built from the fixture's HTTP port and the package name.
        const QByteArray link =
            "http://127.0.0.1:" + QByteArray::number(server->httpPort()) + "/core-2.0.zip";
        // Three requests answer three components in query order: the older core gets the full
        // description, the equal one gets latest, and another project's core gets noSuchComponent.
        // The size 307203 is the package length from init.
        const QByteArray expected =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><answer>"
            "<request project=\"wiro\" name=\"core\" type=\"app\">"
            "<version>2.0</version><description>Wiro &lt;core&gt; &amp; co</description>"
            "<changelog>Faster start\nSmaller window</changelog><critical>true</critical>"
            "<timestamp>1765500000</timestamp><author>Wiro team</author>"
            "<copyrights>(c) Wiro</copyrights><webpage>https://wiro.example/</webpage>"
            "<email>updates@wiro.example</email><link>" +
            link +
            "</link><size>307203</size><sha256>ab12</sha256><signature>c2ln</signature>"
            "<signature2>dGV4dA==</signature2></request>"
            "<request project=\"wiro\" name=\"core\" type=\"app\"><latest/></request>"
            "<request project=\"other\" name=\"core\" type=\"app\"><noSuchComponent/></request>"
            "</answer>\n";
        // Retried for up to five seconds, because the server rereads the release only after it
        // notices that the description has changed.
        QTRY_COMPARE_WITH_TIMEOUT(
            exchange({query(component("core", "1.0") + component("core", "2.0") +
                            component("core", "1.0", "app", "other"))}),
            expected, 5000);
    }

    // A description without a version or a package is not offered (an update of no version
    // with a link to nothing), unless the server is told to.
    void incompleteDescriptionsAreLeftOut()
    {
        // The theme description has neither version nor package.
        PackageSandbox::writeFile(release->filePath("theme.release"),
                                  "project=wiro\nname=theme\ntype=plugin\ndescription=Theme\n");
        const QByteArray asked = query(component("theme", "1.0", "plugin"));
        // With the default setting, an incomplete description does not count as a component.
        QCOMPARE(summary(exchange({asked})), QStringList{"theme: noSuchComponent"});
        server->setOfferIncompleteDescriptions(true);
        // After the switch, the answer for the same query begins with a version element, as a
        // complete release's answer does.
        QCOMPARE(summary(exchange({asked})), QStringList{"theme: version"});
    }

    // A delta package goes to installations of the version it updates, and only while it
    // updates to the release's version; every other installation gets the full package.
    void deltaGoesToTheVersionItUpdates_data()
    {
        // installed is the version the query reports; package is the file name the link must end
        // with.
        QTest::addColumn<QByteArray>("installed");
        QTest::addColumn<QByteArray>("package");
        QTest::newRow("the delta's version")
            << QByteArray("1.0") << QByteArray("core-2.0-from-1.0.zip");
        // 0.9 only has a delta to 1.5, not to the release's 2.0, so it gets the full package.
        QTest::newRow("a stale delta's version") << QByteArray("0.9") << QByteArray("core-2.0.zip");
        QTest::newRow("no delta") << QByteArray("0.8") << QByteArray("core-2.0.zip");
    }

    void deltaGoesToTheVersionItUpdates()
    {
        QFETCH(QByteArray, installed);
        QFETCH(QByteArray, package);
        // A delta description from 1.0 to the release's version 2.0, with its own package file.
        PackageSandbox::writeFile(release->filePath("core-2.0-from-1.0.release"),
                                  "project=wiro\nname=core\ntype=app\nversion=2.0\nfrom=1.0\n"
                                  "timestamp=1765500000\npackage=core-2.0-from-1.0.zip\n");
        PackageSandbox::writeFile(release->filePath("core-2.0-from-1.0.zip"), "delta");
        // A delta from 0.9 that leads to 1.5. The full release is 2.0, so this delta counts as
        // stale.
        PackageSandbox::writeFile(release->filePath("core-1.5-from-0.9.release"),
                                  "project=wiro\nname=core\ntype=app\nversion=1.5\nfrom=0.9\n"
                                  "timestamp=1765400000\npackage=core-1.5-from-0.9.zip\n");
        PackageSandbox::writeFile(release->filePath("core-1.5-from-0.9.zip"), "stale");

        const QByteArray answer = exchange({query(component("core", installed))});
        QCOMPARE(summary(answer), QStringList{"core: version"});
        // Adding 6 skips the length of "<link>", so the cut holds only the URL between the tags.
        const qsizetype linkStart = answer.indexOf("<link>") + 6;
        const QByteArray link = answer.mid(linkStart, answer.indexOf("</link>") - linkStart);
        QVERIFY2(link.endsWith("/" + package), link.constData());
        // An installation already at 2.0 stays latest, although deltas exist in the directory.
        QCOMPARE(summary(exchange({query(component("core", "2.0"))})), QStringList{"core: latest"});
    }

    // A delta with patches goes only to a query that announced their format, with the full
    // package's link and seal beside it; any other query gets the plain delta or the package.
    void patchesGoOnlyToUpdatersThatAskForThem_data()
    {
        // announcement is the optional patches element sent inside update, next to the component.
        QTest::addColumn<QByteArray>("announcement");
        QTest::addColumn<QByteArray>("installed");
        QTest::addColumn<QByteArray>("package");
        QTest::newRow("announced") << QByteArray("<patches format='zstd'/>") << QByteArray("1.0")
                                   << QByteArray("core-2.0-patches-from-1.0.zip");
        QTest::newRow("not announced")
            << QByteArray() << QByteArray("1.0") << QByteArray("core-2.0-from-1.0.zip");
        // The format must match the one the patches description lists; bsdiff does not match zstd.
        QTest::newRow("another format") << QByteArray("<patches format='bsdiff'/>")
                                        << QByteArray("1.0") << QByteArray("core-2.0-from-1.0.zip");
        // Only 1.0 has patches, so 0.9 gets the full package even though it asked for patches.
        QTest::newRow("announced, no patches from that version")
            << QByteArray("<patches format='zstd'/>") << QByteArray("0.9")
            << QByteArray("core-2.0.zip");
    }

    void patchesGoOnlyToUpdatersThatAskForThem()
    {
        QFETCH(QByteArray, announcement);
        QFETCH(QByteArray, installed);
        QFETCH(QByteArray, package);
        // Adds a size, hash and signature to the full description, so that the full* elements sent
        // beside a patches delta can be checked against them.
        QSettings core(release->filePath("core.release"), QSettings::IniFormat);
        core.setValue("size", "303");
        core.setValue("sha256", "ab");
        core.setValue("signature", "c2ln");
        core.sync();
        PackageSandbox::writeFile(release->filePath("core-2.0-from-1.0.release"),
                                  "project=wiro\nname=core\ntype=app\nversion=2.0\nfrom=1.0\n"
                                  "package=core-2.0-from-1.0.zip\n");
        // A second delta for the same versions, marked with the zstd patches format; a query
        // chooses between it and the plain delta.
        PackageSandbox::writeFile(release->filePath("core-2.0-patches-from-1.0.release"),
                                  "project=wiro\nname=core\ntype=app\nversion=2.0\nfrom=1.0\n"
                                  "patches=zstd\npackage=core-2.0-patches-from-1.0.zip\n");

        const QByteArray answer = exchange(
            {"<s><update>" + component("core", installed) + announcement + "</update></s>"});
        QCOMPARE(summary(answer), QStringList{"core: version"});
        // Returns the text between <name> and </name>, or an empty array when the element is
        // absent. The offset adds 2 for the angle brackets, so for "link" the text starts 6 bytes
        // after the tag's start.
        const auto element = [&answer](const QByteArray &name) {
            const qsizetype start = answer.indexOf("<" + name + ">");
            return start < 0
                       ? QByteArray()
                       : answer.mid(start + name.size() + 2,
                                    answer.indexOf("</" + name + ">") - start - name.size() - 2);
        };
        QVERIFY2(element("link").endsWith("/" + package), answer.constData());
        // Only a patches delta is expected to carry the full package's link, hash and signature.
        // The plain delta and the full package carry none.
        const bool patches = package.contains("patches");
        QCOMPARE(element("fullLink").endsWith("/core-2.0.zip"), patches);
        QCOMPARE(element("fullSha256"), patches ? QByteArray("ab") : QByteArray());
        QCOMPARE(element("fullSignature"), patches ? QByteArray("c2ln") : QByteArray());
    }

    void engineReadsTheUpdateAndDownloadsIt()
    {
        // The installation supplies what the engine reads of the installed components, here core
        // at 1.0; the environment supplies the user locations where the server address is set.
        TestInstallation installation;
        installation.setMessengerOutput(query(component("core", "1.0")));
        TestEnvironment environment;
        pointAtTheReleaseServer(environment);
        WiroUpdaterEngine engine;
        engine.setApplicationDir(installation.path());
        engine.setUserLocations(environment.locations());
        // checkUpdates blocks until the fixture server has answered, which works because the
        // server runs on its own thread.
        QVERIFY(engine.checkUpdates());
        QCOMPARE(engine.getUpdates().size(), 1);
        const Update &update = *engine.getUpdates().first();
        QCOMPARE(update.getVersion(), "2.0");
        QCOMPARE(update.getChangelog(), "Faster start\nSmaller window");
        QVERIFY(update.isCritical());
        QCOMPARE(update.getTimestamp(), 1765500000u);
        // The link carries the HTTP port the fixture server was given by the system.
        QCOMPARE(update.getLink(),
                 "http://127.0.0.1:" + std::to_string(server->httpPort()) + "/core-2.0.zip");

        bool finished = false;
        // The download runs through signals, so the test records its end in a flag and lets
        // QTRY_VERIFY run the event loop until the flag is set or the wait times out.
        connect(&engine, &WiroUpdaterEngine::downloadFinished, this, [&] { finished = true; });
        engine.beginDownload();
        QTRY_VERIFY(finished);
        QCOMPARE(downloadedPackage(engine), corePackage);
    }

    // The publisher's whole flow: a key pair, a sealed release, an updater holding the key.
    void sealedReleaseVerifiesEndToEnd()
    {
        QTemporaryDir keys;
        // The check expects a false result from generateKeyPair when the pair is written.
        QVERIFY(!PackageSigner::generateKeyPair(keys.path()));
        PackageSigner signer;
        QVERIFY(signer.loadSecretKey(keys.filePath("update-key.secret")));
        // Sealing writes the package's size, hash and signature into the release's description,
        // which the next answer is checked for.
        QVERIFY2(signer.sealRelease(release->filePath("core-2.0.zip"), "wiro", "core", "app", "2.0",
                                    1765500000),
                 qPrintable(signer.errorString()));
        const QByteArray answer = exchange({query(component("core", "1.0"))});
        for (const char *element : {"<size>307203</size>", "<sha256>", "<signature>"})
            QVERIFY2(answer.contains(element), answer.constData());
        // The description's other keys stay.
        QVERIFY2(answer.contains("<changelog>Faster start\nSmaller window</changelog>"),
                 answer.constData());

        TestInstallation installation;
        installation.setMessengerOutput(query(component("core", "1.0")));
        // The updater gets the public key of the same pair, in its installation directory.
        installation.writeFile("update-key.pub",
                               PackageSandbox::readFile(keys.filePath("update-key.pub")));
        TestEnvironment environment;
        pointAtTheReleaseServer(environment);
        WiroUpdaterEngine engine;
        engine.setApplicationDir(installation.path());
        engine.setUserLocations(environment.locations());
        QVERIFY(engine.checkUpdates());
        bool finished = false;
        QString failure;
        connect(&engine, &WiroUpdaterEngine::downloadFinished, this, [&] { finished = true; });
        connect(&engine, &WiroUpdaterEngine::error, this,
                [&](const QString &text) { failure = text; });
        engine.beginDownload();
        // Waits for either outcome, then requires that no error was reported.
        QTRY_VERIFY(finished || !failure.isEmpty());
        QCOMPARE(failure, QString());
        QCOMPARE(downloadedPackage(engine), corePackage);

        // Served with a changed byte, the same release is refused.
        corePackage[10] = 'Y';
        PackageSandbox::writeFile(release->filePath("core-2.0.zip"), corePackage);
        // A new engine checks again, so its download is compared with the description the server
        // now sends. failure is still empty here, since the first run reported no error.
        WiroUpdaterEngine second;
        second.setApplicationDir(installation.path());
        second.setUserLocations(environment.locations());
        QVERIFY(second.checkUpdates());
        connect(&second, &WiroUpdaterEngine::error, this,
                [&](const QString &text) { failure = text; });
        second.beginDownload();
        QTRY_VERIFY(!failure.isEmpty());
        // The message names the release's description, "Wiro core".
        QCOMPARE(failure,
                 QStringLiteral("The package Wiro core is not the one the publisher signed."));
    }

    void twoClientsAtOnce()
    {
        // Two connections are open at the same time before either sends anything.
        QTcpSocket first, second;
        first.connectToHost(QHostAddress::LocalHost, server->updatePort());
        second.connectToHost(QHostAddress::LocalHost, server->updatePort());
        QVERIFY(first.waitForConnected(5000) && second.waitForConnected(5000));
        const QByteArray firstQuery = query(component("core", "2.0"));
        const QByteArray secondQuery = query(component("theme", "1.0"));
        const auto readAnswer = [](QTcpSocket &socket) {
            QByteArray answer;
            while (socket.state() == QAbstractSocket::ConnectedState &&
                   socket.waitForReadyRead(5000))
                answer += socket.readAll();
            return answer + socket.readAll();
        };
        // The second client is answered while the first is half-way through its query, and
        // neither client's bytes may reach the other's answer.
        first.write(firstQuery.left(20));
        QVERIFY(first.waitForBytesWritten(5000));
        second.write(secondQuery);
        // Blocks until the second connection closes. If the server waited for the first query to
        // end, this would time out with an empty answer and the summary check would fail.
        const QByteArray secondAnswer = readAnswer(second);
        first.write(firstQuery.mid(20));
        const QByteArray firstAnswer = readAnswer(first);
        QCOMPARE(summary(firstAnswer), QStringList{"core: latest"});
        QCOMPARE(summary(secondAnswer), QStringList{"theme: noSuchComponent"});
    }

    void httpSide_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<QByteArray>("statusLine");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<QByteArray>("body");
        // Built the same way as corePackage in init: 307203 bytes ending in "end".
        const QByteArray package = QByteArray(300 * 1024, 'z') + "end";
        const qint64 size = package.size();
        const QByteArray ok("HTTP/1.1 200 OK");
        const QByteArray partial("HTTP/1.1 206 Partial Content");
        const QByteArray forbidden("HTTP/1.1 403 Forbidden");
        // HEAD reports the full length but sends no body.
        QTest::newRow("HEAD") << QByteArray("HEAD /core-2.0.zip") << QByteArray() << ok << size
                              << QByteArray();
        // The query string is ignored when the path is matched to a file.
        QTest::newRow("GET") << QByteArray("GET /core-2.0.zip?x=1") << QByteArray() << ok << size
                             << package;
        // The relative link alias.zip resolves to the package inside the release and is served as
        // the package.
        QTest::newRow("link inside")
            << QByteArray("GET /alias.zip") << QByteArray() << ok << size << package;
        QTest::newRow("unknown path")
            << QByteArray("GET /other.zip") << QByteArray() << QByteArray("HTTP/1.1 404 Not Found")
            << qint64(0) << QByteArray();
        QTest::newRow("outside") << QByteArray("GET /../secret") << QByteArray() << forbidden
                                 << qint64(0) << QByteArray();
        // Percent-encoded dots are decoded before the path is checked, so they cannot climb out of
        // the release either.
        QTest::newRow("outside, encoded") << QByteArray("GET /%2e%2e/secret") << QByteArray()
                                          << forbidden << qint64(0) << QByteArray();
        // <release> is replaced in httpSide with the directory's name, so the path leads to the
        // sibling created in init.
        QTest::newRow("sibling with the same beginning")
            << QByteArray("GET /../<release>-sibling/secret") << QByteArray() << forbidden
            << qint64(0) << QByteArray();
        // The link out.zip lies in the release but resolves to a file outside it, so links are
        // judged by where they lead.
        QTest::newRow("link leading outside")
            << QByteArray("GET /out.zip") << QByteArray() << forbidden << qint64(0) << QByteArray();
        QTest::newRow("other method")
            << QByteArray("DELETE /core-2.0.zip") << QByteArray()
            << QByteArray("HTTP/1.1 405 Method Not Allowed") << qint64(0) << QByteArray();
        // 307199 is the last 'z' and 307200 the first byte of "end", so two bytes "ze" come back.
        QTest::newRow("range") << QByteArray("GET /core-2.0.zip")
                               << QByteArray("Range: bytes=307199-307200\r\n") << partial
                               << qint64(2) << QByteArray("ze");
        QTest::newRow("range to the end")
            << QByteArray("GET /core-2.0.zip") << QByteArray("range: bytes=307200-\r\n") << partial
            << qint64(3) << QByteArray("end");
        // A suffix range of 4 gives the last four bytes: the final 'z' and "end".
        QTest::newRow("last bytes")
            << QByteArray("GET /core-2.0.zip") << QByteArray("Range: bytes=-4\r\n") << partial
            << qint64(4) << QByteArray("zend");
        // A suffix longer than the file gives the whole file, still as 206.
        QTest::newRow("last bytes, more than the file holds")
            << QByteArray("GET /core-2.0.zip") << QByteArray("Range: bytes=-400000\r\n") << partial
            << size << package;
        // 307203 equals the file's length, so the first byte asked for does not exist.
        QTest::newRow("range beyond the end")
            << QByteArray("GET /core-2.0.zip") << QByteArray("Range: bytes=307203-\r\n")
            << QByteArray("HTTP/1.1 416 Range Not Satisfiable") << qint64(0) << QByteArray();
        // As nginx answers them: ranges that are not ranges, or several, are refused; a unit
        // other than bytes is ignored.
        const QByteArray unsatisfiable("HTTP/1.1 416 Range Not Satisfiable");
        QTest::newRow("several ranges")
            << QByteArray("GET /core-2.0.zip") << QByteArray("Range: bytes=0-1,5-6\r\n")
            << unsatisfiable << qint64(0) << QByteArray();
        QTest::newRow("malformed range")
            << QByteArray("GET /core-2.0.zip") << QByteArray("Range: bytes=x-y\r\n")
            << unsatisfiable << qint64(0) << QByteArray();
        QTest::newRow("other unit, whole file")
            << QByteArray("GET /core-2.0.zip") << QByteArray("Range: items=0-1\r\n") << ok << size
            << package;
        // A 17 KiB header line pushes the head past 16 KiB.
        QTest::newRow("head beyond 16 KiB")
            << QByteArray("GET /core-2.0.zip") << "X-Filler: " + QByteArray(17 * 1024, 'f') + "\r\n"
            << QByteArray("HTTP/1.1 431 Request Header Fields Too Large") << qint64(0)
            << QByteArray();
        // Release descriptions are never served, even though they lie in the served directory.
        QTest::newRow("description file") << QByteArray("GET /core.release") << QByteArray()
                                          << forbidden << qint64(0) << QByteArray();
        // Files whose names begin with a dot are refused, as this row's name shows.
        QTest::newRow("hidden file") << QByteArray("GET /.core-2.0.zip.publishing") << QByteArray()
                                     << forbidden << qint64(0) << QByteArray();
    }

    void httpSide()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, headers);
        QFETCH(QByteArray, statusLine);
        QFETCH(qint64, length);
        QFETCH(QByteArray, body);
        // Fills in the temporary directory's own name, which is only known at run time.
        request.replace("<release>", QFileInfo(release->path()).fileName().toUtf8());
        const QByteArray response = httpRequest(request, headers);
        QVERIFY2(response.startsWith(statusLine + "\r\n"), response.left(80).constData());
        const qsizetype headEnd = response.indexOf("\r\n\r\n");
        QVERIFY(headEnd > 0);
        // Every row sends a Content-Length, including 0 for refusals and the full length for HEAD.
        QVERIFY(response.left(headEnd).contains("Content-Length: " + QByteArray::number(length)));
        // The body is everything after the blank line that ends the head.
        QCOMPARE(response.mid(headEnd + 4), body);
        if (statusLine.contains("206"))
            QVERIFY(response.left(headEnd).contains("Content-Range: bytes "));
    }

    // A second request sent before the first is answered gets no answer on that connection,
    // and the first answer says so.
    void pipelinedRequestsCloseAfterTheFirst()
    {
        // Both requests go in one write; the second has no Host header and must not be answered at
        // all.
        const QByteArray response = httpExchange(
            "HEAD /core-2.0.zip HTTP/1.1\r\nHost: a\r\n\r\nHEAD /other.zip HTTP/1.1\r\n\r\n");
        QVERIFY2(response.startsWith("HTTP/1.1 200 OK\r\n"), response.constData());
        QVERIFY(response.contains("Connection: close\r\n"));
        // One status line means exactly one response was sent on this connection.
        QCOMPARE(response.count("HTTP/1.1"), 1);
    }

    void linksFollowTheSettings_data()
    {
        // address is where the server listens, publicHost and baseUrl are the link settings, and
        // servesHttp chooses whether an HTTP port is opened.
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("publicHost");
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<bool>("servesHttp");
        // PORT stands for the HTTP port; "refused: " for a refusal to listen.
        QTest::addColumn<QString>("link");
        QTest::newRow("listening address") << "127.0.0.1"
                                           << ""
                                           << "" << true << "http://127.0.0.1:PORT/core-2.0.zip";
        // An IPv6 address is written in brackets in the link.
        QTest::newRow("IPv6 address") << "::1"
                                      << ""
                                      << "" << true << "http://[::1]:PORT/core-2.0.zip";
        // A public host replaces the wildcard listening address in the link, keeping the HTTP
        // port.
        QTest::newRow("public host") << "0.0.0.0"
                                     << "updates.example"
                                     << "" << true << "http://updates.example:PORT/core-2.0.zip";
        // A base URL is used even when no HTTP port is served, and the package name is appended
        // after a single slash.
        QTest::newRow("base URL, no HTTP port")
            << "0.0.0.0"
            << ""
            << "http://cdn.example/wiro" << false << "http://cdn.example/wiro/core-2.0.zip";
        // A trailing slash on the base URL is not doubled, and its own port takes the place of the
        // HTTP port.
        QTest::newRow("base URL with port and slash")
            << "127.0.0.1"
            << ""
            << "http://cdn.example:8080/wiro/" << true
            << "http://cdn.example:8080/wiro/core-2.0.zip";
        // On a wildcard address, no link could reach the server unless a public host is given.
        QTest::newRow("wildcard, no host")
            << "0.0.0.0"
            << ""
            << "" << true << "refused: listening on every address (0.0.0.0)";
        QTest::newRow("IPv6 wildcard, no host")
            << "::"
            << ""
            << "" << true << "refused: listening on every address (::)";
        QTest::newRow("no HTTP port, no base URL")
            << "127.0.0.1"
            << ""
            << "" << false << "refused: without an HTTP port";
        QTest::newRow("https base URL")
            << "127.0.0.1"
            << ""
            << "https://cdn.example/wiro" << true << "refused: must be an http:// URL";
    }

    void linksFollowTheSettings()
    {
        QFETCH(QString, address);
        QFETCH(QString, publicHost);
        QFETCH(QString, baseUrl);
        QFETCH(bool, servesHttp);
        QFETCH(QString, link);
        // A separate server on the same release directory, so each row sets its own options
        // without touching the fixture server.
        ReleaseServer settings(release->path());
        settings.setPublicHost(publicHost);
        if (!baseUrl.isEmpty())
            settings.setBaseUrl(QUrl(baseUrl));
        // nullopt opens no HTTP port, while 0 lets the system pick one.
        const bool listening = settings.listen(
            QHostAddress(address), 0, servesHttp ? std::optional<quint16>(0) : std::nullopt);
        if (link.startsWith(QStringLiteral("refused: "))) {
            QVERIFY(!listening);
            // mid(9) drops the "refused: " prefix, leaving the text the error string must contain.
            QVERIFY2(settings.errorString().contains(link.mid(9)),
                     qPrintable(settings.errorString()));
            return;
        }
        QVERIFY2(listening, qPrintable(settings.errorString()));
        // An HTTP port is reported only when one was asked for.
        QCOMPARE(settings.httpPort() > 0, servesHttp);
        link.replace(QStringLiteral("PORT"), QString::number(settings.httpPort()));
        // answer() is called directly, so the link is checked without a socket.
        const QByteArray answer = settings.answer(query(component("core", "1.0")));
        QVERIFY2(answer.contains("<link>" + link.toUtf8() + "</link>"), answer.constData());
    }

    // As an operator starts it: a release directory relative to the working directory, packages
    // served by another web server.
    void programTakesRelativePathsAndABaseUrl()
    {
        QProcess program;
        // The working directory is the release's parent, so passing only the directory's name
        // makes --release a relative path.
        program.setWorkingDirectory(QFileInfo(release->path()).path());
        program.start(QStringLiteral(WIRO_UPDATE_SERVER_BINARY),
                      {"--release", QFileInfo(release->path()).fileName(), "--http-port", "off",
                       "--base-url", "http://cdn.example/wiro"});
        // The first line the program prints names its ports, as "update-port N http-port M".
        QVERIFY(program.waitForReadyRead(10000));
        const QList<QByteArray> words = program.readLine().trimmed().split(' ');
        // With --http-port off, the fourth word is "off" rather than a number.
        QCOMPARE(words.value(2), QByteArray("http-port"));
        QCOMPARE(words.value(3), QByteArray("off"));
        const QByteArray answer =
            exchangeOn(words.value(1).toUShort(), {query(component("core", "1.0"))});
        QVERIFY2(answer.contains("<link>http://cdn.example/wiro/core-2.0.zip</link>"),
                 answer.constData());
        // terminate asks the program to stop, and the wait checks that it does.
        program.terminate();
        QVERIFY(program.waitForFinished(10000));
    }

    void programRefusesLinksNobodyCanReach()
    {
        QProcess program;
        // A wildcard address with neither a public host nor a base URL.
        program.start(QStringLiteral(WIRO_UPDATE_SERVER_BINARY),
                      {"--release", release->path(), "--address", "0.0.0.0"});
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitCode(), 1);
        // The program stops before listening, so no port line is printed.
        QVERIFY(program.readAllStandardOutput().isEmpty());
        const QByteArray error = program.readAllStandardError();
        QVERIFY2(error.contains("public host"), error.constData());
    }

    void programEndsCleanlyOnSignals_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void programEndsCleanlyOnSignals()
    {
        QFETCH(int, signal);
        QProcess program;
        program.start(QStringLiteral(WIRO_UPDATE_SERVER_BINARY),
                      {QStringLiteral("--release"), release->path()});
        QVERIFY(program.waitForReadyRead(10000));
        const QList<QByteArray> words = program.readLine().trimmed().split(' ');
        QCOMPARE(words.value(0), QByteArray("update-port"));
        QCOMPARE(words.value(2), QByteArray("http-port"));
        QVERIFY(words.value(1).toUShort() > 0 && words.value(3).toUShort() > 0);

        // Sent with POSIX kill to the process id, so the program is stopped by the signal itself
        // rather than by QProcess.
        QCOMPARE(::kill(static_cast<pid_t>(program.processId()), signal), 0);
        QVERIFY(program.waitForFinished(10000));
        // A normal exit with code 0 means the signal was caught and handled, not left to kill the
        // process.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QVERIFY(program.readAllStandardError().contains("stopped"));
    }
};

// Runs the tests with a QCoreApplication, without a GUI. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestUpdateServer)
#include "tst_updateserver.moc"
