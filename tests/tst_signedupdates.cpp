#include "app/UpdaterStartup.h"
#include "engine/UpdateVerifier.h"
#include "engine/WiroUpdaterEngine.h"
#include "package/InstallationLock.h"
#include "package/InstallationRecovery.h"
#include "package/InstallationState.h"
#include "publisher/PackageBuilder.h"
#include "publisher/PackageSigner.h"
#include "tests/support/MessageBoxAnswerer.h"
#include "tests/support/PackageSandbox.h"
#include "tests/support/TestArchive.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestInstallation.h"
#include "tests/support/WindowRobot.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <tuple>

using Tree = QMap<QString, QString>;

namespace {

constexpr unsigned int signedTimestamp = 1765500000;

} // namespace

// Updates signed by the publisher, against the scripted update server and the HTTP server: what
// is refused before and while downloading, and what installs.
class TestSignedUpdates : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestInstallation> installation;
    std::unique_ptr<TestEnvironment> environment;
    ScriptedUpdateServer *server = nullptr;
    TestHttpServer *http = nullptr;
    PackageSigner publisher;
    PackageSigner stranger;
    QString publicKeyFile;

    QString path(const QString &relative) const { return environment->path(relative); }
    // The record of installed updates of the messenger's installation, and of the plug-ins.
    QString stateFile() const { return InstallationState::recordPath(installation->path()); }
    QString pluginRecord() const
    {
        return InstallationState::recordPath(path("home/.Wiro/plugins"));
    }

    // A package that adds "<name>.txt", and carries out the further elements with the further
    // entries; returns its archive's bytes.
    QByteArray makePackage(const QByteArray &name, const QByteArray &type,
                           const QByteArray &furtherElements = QByteArray(),
                           const QList<PackageSandbox::Entry> &furtherEntries = {})
    {
        const auto update = PackageSandbox::update(name, type, "http://127.0.0.1/" + name + ".zip");
        const QString archive = path(QString::fromLatin1(name + ".zip"));
        TestArchive writer(archive);
        writer.addFile(
            name + ".xml",
            PackageSandbox::manifest(
                *update, PackageSandbox::fileElement("", name + ".txt", "add") + furtherElements));
        writer.addFile(name + ".txt", "new " + name);
        for (const PackageSandbox::Entry &entry : furtherEntries)
            writer.addFile(entry.name, entry.content);
        if (!writer.close())
            qFatal("cannot write the package");
        return PackageSandbox::readFile(archive);
    }

    // The seal of the package made last for the component; with texts, their signature too.
    PackageSigner::Seal seal(PackageSigner &signer, const QByteArray &name, const QByteArray &type,
                             unsigned int timestamp = signedTimestamp,
                             const PackageSigner::Texts *texts = nullptr)
    {
        PackageSigner::Seal result;
        if (!signer.seal(path(QString::fromLatin1(name + ".zip")), "wiro",
                         QString::fromLatin1(name), QString::fromLatin1(type), "2.0", timestamp,
                         result, texts))
            qFatal("%s", qPrintable(signer.errorString()));
        return result;
    }

    static QByteArray request(const QByteArray &name, const QByteArray &type,
                              const QByteArray &version, unsigned int timestamp,
                              const QByteArray &link, const PackageSigner::Seal *seal,
                              const PackageSigner::Texts &texts = {})
    {
        QByteArray element = "<request project='wiro' name='" + name + "' type='" + type +
                             "'><version>" + version + "</version><timestamp>" +
                             QByteArray::number(timestamp) + "</timestamp><link>" + link +
                             "</link><description>" + texts.description.toUtf8() +
                             "</description><changelog>" + texts.changelog.toUtf8() +
                             "</changelog><critical>" + texts.critical.toUtf8() + "</critical>";
        if (seal)
            element += "<size>" + QByteArray::number(seal->size) + "</size><sha256>" +
                       seal->sha256 + "</sha256><signature>" + seal->signature + "</signature>";
        if (seal && !seal->signatureOfTheText.isEmpty())
            element += "<signature2>" + seal->signatureOfTheText + "</signature2>";
        return element + "</request>";
    }

    // Offers the component's package, made with the further elements and entries and signed
    // by the signer (unsigned without one), at this timestamp.
    void offer(const QByteArray &name, const QByteArray &type, PackageSigner *signer,
               unsigned int timestamp = signedTimestamp, const QByteArray &furtherElements = {},
               const QList<PackageSandbox::Entry> &furtherEntries = {})
    {
        http->setBody("/" + name + ".zip",
                      makePackage(name, type, furtherElements, furtherEntries));
        const PackageSigner::Seal sealed =
            signer ? seal(*signer, name, type, timestamp) : PackageSigner::Seal();
        server->setAnswer(ScriptedUpdateServer::answerDocument(
            request(name, type, "2.0", timestamp, "http://127.0.0.1/" + name + ".zip",
                    signer ? &sealed : nullptr)));
    }

    // Runs the check, the download and, when it succeeds, the installation (between the two,
    // beforeInstalling); returns the check's or the download's error, or the installation's
    // failure, or an empty text. A failed installation is taken back.
    QString run(bool &installed, const std::function<void()> &beforeInstalling = {})
    {
        installed = false;
        WiroUpdaterEngine engine;
        engine.setApplicationDir(installation->path());
        engine.setCommandLine({"wiro-updater", "-root", installation->path()});
        engine.setNetworkWait(10000);
        if (!engine.checkUpdates())
            return engine.errorString();
        QString error;
        bool finished = false;
        connect(&engine, &WiroUpdaterEngine::error, this,
                [&](const QString &text) { error = text; });
        connect(&engine, &WiroUpdaterEngine::downloadFinished, this, [&] { finished = true; });
        engine.beginDownload();
        if (!QTest::qWaitFor([&] { return finished || !error.isEmpty(); }, 30000))
            return QStringLiteral("download hung");
        if (!finished)
            return error;
        if (beforeInstalling)
            beforeInstalling();
        const InstallationRun::Outcome outcome = engine.installUpdates();
        installed = outcome == InstallationRun::Outcome::Installed;
        if (outcome == InstallationRun::Outcome::PackageFailed) {
            engine.rollBackUpdates();
            return engine.installFailure().message;
        }
        engine.tidyUp();
        return QString();
    }

    Tree installedTree() const
    {
        Tree tree = PackageSandbox::snapshot(installation->path());
        tree.remove(QStringLiteral("messenger-args"));
        return tree;
    }

    static QJsonObject recordedTimestamps(const QString &file)
    {
        QFile state(file);
        return state.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(state.readAll()).object()
                                               : QJsonObject();
    }

private slots:
    void initTestCase()
    {
        QTemporaryDir keys;
        QVERIFY(!PackageSigner::generateKeyPair(keys.filePath("publisher")));
        QVERIFY(!PackageSigner::generateKeyPair(keys.filePath("stranger")));
        QVERIFY(publisher.loadSecretKey(keys.filePath("publisher/update-key.secret")));
        QVERIFY(stranger.loadSecretKey(keys.filePath("stranger/update-key.secret")));
        publicKeyFile = QString::fromLatin1(
            PackageSandbox::readFile(keys.filePath("publisher/update-key.pub")));
    }

    void init()
    {
        installation = std::make_unique<TestInstallation>();
        installation->setMessengerOutput("<s><update><component project='wiro' name='core' "
                                         "type='app' version='1.0'/></update></s>");
        installation->writeFile("core.txt", "old core");
        installation->writeFile("fix.sh", "");
        installation->writeFile("update-key.pub", publicKeyFile.toLatin1());
        environment = std::make_unique<TestEnvironment>();
        server = &environment->server();
        http = &environment->http();
    }

    void cleanup()
    {
        environment.reset();
        installation.reset();
    }

    // Every refusal holds for a plug-in as for the messenger's core: each is checked against
    // the record of its own installation.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<bool>("sealed");
        QTest::addColumn<bool>("signedByThePublisher");
        QTest::addColumn<QByteArray>("keyFile"); // empty: the publisher's public key
        QTest::addColumn<QByteArray>("offeredName");
        QTest::addColumn<QByteArray>("offeredVersion");
        QTest::addColumn<unsigned int>("offeredTimestamp");
        QTest::addColumn<unsigned int>("installedTimestamp"); // 0: none recorded
        QTest::addColumn<qint64>("servedLength");             // -1: the whole archive
        QTest::addColumn<qint64>("flippedByte");              // -1: none
        QTest::addColumn<qint64>("extraBytes");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("fetched");
        const QByteArray key;
        const unsigned int ts = signedTimestamp;
        for (const auto &[name, type, other] :
             {std::tuple<QByteArray, QByteArray, QByteArray>{"core", "app", "emoticons"},
              {"emoticons", "plugin", "core"}}) {
            const QString unsigned_ = "The update " + name + " is not signed by the publisher.";
            const QString forged = "The update " + name + " is not the one the publisher signed.";
            const QString damaged = "The package " + name + " is not the one the publisher signed.";
            const auto row = [&](const char *what) -> QTestData & {
                return QTest::addRow("%s: %s", type.constData(), what) << name << type;
            };
            row("no signature") << false << true << key << name << QByteArray("2.0") << ts << 0u
                                << qint64(-1) << qint64(-1) << qint64(0) << unsigned_ << false;
            row("another key") << true << false << key << name << QByteArray("2.0") << ts << 0u
                               << qint64(-1) << qint64(-1) << qint64(0) << forged << false;
            row("key file unreadable")
                << true << true << QByteArray("not a key") << name << QByteArray("2.0") << ts << 0u
                << qint64(-1) << qint64(-1) << qint64(0)
                << QStringLiteral("The publisher's key cannot be read: <key file>") << false;
            row("replayed for another component")
                << true << true << key << other << QByteArray("2.0") << ts << 0u << qint64(-1)
                << qint64(-1) << qint64(0)
                << QString::fromLatin1("The update " + other +
                                       " is not the one the publisher signed.")
                << false;
            row("version changed") << true << true << key << name << QByteArray("2.1") << ts << 0u
                                   << qint64(-1) << qint64(-1) << qint64(0) << forged << false;
            row("timestamp changed")
                << true << true << key << name << QByteArray("2.0") << ts + 1 << 0u << qint64(-1)
                << qint64(-1) << qint64(0) << forged << false;
            row("older than the one installed")
                << true << true << key << name << QByteArray("2.0") << ts << ts + 1 << qint64(-1)
                << qint64(-1) << qint64(0)
                << QString::fromLatin1("The update " + name + " is older than the one installed.")
                << false;
            row("flipped byte") << true << true << key << name << QByteArray("2.0") << ts << 0u
                                << qint64(-1) << qint64(40) << qint64(0) << damaged << true;
            row("truncated") << true << true << key << name << QByteArray("2.0") << ts << 0u
                             << qint64(100) << qint64(-1) << qint64(0) << damaged << true;
            row("bytes beyond the signed size")
                << true << true << key << name << QByteArray("2.0") << ts << 0u << qint64(-1)
                << qint64(-1) << qint64(64 << 20) << damaged << true;
        }
    }

    void refusals()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, type);
        QFETCH(bool, sealed);
        QFETCH(bool, signedByThePublisher);
        QFETCH(QByteArray, keyFile);
        QFETCH(QByteArray, offeredName);
        QFETCH(QByteArray, offeredVersion);
        QFETCH(unsigned int, offeredTimestamp);
        QFETCH(unsigned int, installedTimestamp);
        QFETCH(qint64, servedLength);
        QFETCH(qint64, flippedByte);
        QFETCH(qint64, extraBytes);
        QFETCH(QString, error);
        QFETCH(bool, fetched);

        installation->setMessengerOutput(
            "<s><update><component project='wiro' name='core' type='app' version='1.0'/>"
            "<component project='wiro' name='emoticons' type='plugin' version='1.0'/>"
            "</update></s>");
        if (!keyFile.isEmpty())
            installation->writeFile("update-key.pub", keyFile);
        // The component's record is its installation's: the messenger's, or the plug-ins'.
        const QString record = type == "app" ? stateFile() : pluginRecord();
        if (installedTimestamp > 0) {
            QJsonObject installed{
                {QString::fromLatin1("wiro\n" + name + '\n' + type), double(installedTimestamp)}};
            PackageSandbox::writeFile(record, QJsonDocument(installed).toJson());
        }
        const QByteArray stateBefore = PackageSandbox::readFile(stateFile());
        const QByteArray pluginStateBefore = PackageSandbox::readFile(pluginRecord());
        QByteArray archive = makePackage(name, type);
        const PackageSigner::Seal componentSeal =
            seal(signedByThePublisher ? publisher : stranger, name, type);
        const QByteArray link = "http://127.0.0.1/" + name + ".zip";
        server->setAnswer(ScriptedUpdateServer::answerDocument(
            request(offeredName, offeredName == "core" ? "app" : "plugin", offeredVersion,
                    offeredTimestamp, link, sealed ? &componentSeal : nullptr)));
        if (servedLength >= 0)
            archive.truncate(servedLength);
        if (flippedByte >= 0)
            archive[flippedByte] = static_cast<char>(archive[flippedByte] ^ 0x20);
        TestHttpServer::Resource served;
        served.body = archive + QByteArray(extraBytes, 'x');
        served.chunkSize = 64 * 1024;
        http->setResource("/" + name + ".zip", served);
        const Tree before = installedTree();
        const Tree pluginsBefore = PackageSandbox::snapshot(path("home/.Wiro/plugins"));

        bool installed = true;
        error.replace(QStringLiteral("<key file>"), installation->filePath("update-key.pub"));
        QCOMPARE(run(installed), error);
        QVERIFY(!installed);
        QCOMPARE(installedTree(), before);
        QCOMPARE(PackageSandbox::snapshot(path("home/.Wiro/plugins")), pluginsBefore);
        QCOMPARE(PackageSandbox::readFile(stateFile()), stateBefore);
        QCOMPARE(PackageSandbox::readFile(pluginRecord()), pluginStateBefore);
        bool requested = false;
        for (const TestHttpServer::Request &request : http->requests())
            requested = requested || request.method == "GET";
        QCOMPARE(requested, fetched);
        QCOMPARE(QDir(path("tmp/wupdates")).entryList(QDir::Files), QStringList());
        // The transfer stopped as soon as a byte beyond the signed size arrived, long before
        // the server had sent what it offered (what the network's buffers hold on the way, some
        // MiB on loopback, is sent all the same).
        QVERIFY(http->bodyBytesSent() <= archive.size() + extraBytes / 2);
    }

    void signedUpdatesInstall()
    {
        installation->setMessengerOutput(
            "<s><update><component project='wiro' name='core' type='app' version='1.0'/>"
            "<component project='wiro' name='emoticons' type='plugin' version='1.0'/>"
            "</update></s>");
        http->setBody("/core.zip", makePackage("core", "app"));
        http->setBody("/emoticons.zip", makePackage("emoticons", "plugin"));
        const PackageSigner::Seal coreSeal = seal(publisher, "core", "app");
        const PackageSigner::Seal emoticonsSeal = seal(publisher, "emoticons", "plugin");
        server->setAnswer(ScriptedUpdateServer::answerDocument(
            request("core", "app", "2.0", signedTimestamp, "http://127.0.0.1/core.zip", &coreSeal) +
            request("emoticons", "plugin", "2.0", signedTimestamp, "http://127.0.0.1/emoticons.zip",
                    &emoticonsSeal)));

        bool installed = false;
        QCOMPARE(run(installed), QString());
        QVERIFY(installed);
        QCOMPARE(PackageSandbox::readFile(installation->filePath("core.txt")), "new core");
        QCOMPARE(PackageSandbox::readFile(path("home/.Wiro/plugins/emoticons.txt")),
                 "new emoticons");
        // Each installation records its own components, with the key that signed them.
        const QString key = QString::fromLatin1(
            QCryptographicHash::hash(QByteArray::fromBase64(publicKeyFile.toLatin1().trimmed()),
                                     QCryptographicHash::Sha256)
                .toHex()
                .left(16));
        QCOMPARE(recordedTimestamps(stateFile()),
                 (QJsonObject{{"wiro\ncore\napp\n" + key, double(signedTimestamp)}}));
        QCOMPARE(recordedTimestamps(pluginRecord()),
                 (QJsonObject{{"wiro\nemoticons\nplugin\n" + key, double(signedTimestamp)}}));
    }

    // The record of installed updates is what keeps an older signed update out: a run that
    // cannot write it does not end as a success. It is left for the next start, which writes
    // the record once it can.
    void installationWhoseRecordCannotBeWrittenIsNotComplete()
    {
        offer("core", "app", &publisher);
        bool installed = true;
        // Once the check has read the record: a directory where it is to be written.
        QCOMPARE(
            run(installed, [this] { PackageSandbox::writeFile(stateFile() + "/in-the-way", ""); }),
            QString());
        QVERIFY(!installed);
        QCOMPARE(PackageSandbox::readFile(installation->filePath("core.txt")), "new core");
        const QString journal = InstallationState::journalPath(installation->path());
        QVERIFY(PackageSandbox::readFile(journal).contains("commit\n"));

        QVERIFY(QDir(stateFile()).removeRecursively());
        InstallationLock lock;
        QVERIFY(lock.lock(installation->path()));
        InstallationRecovery recovery(lock);
        QVERIFY(recovery.recover({installation->path()}, QString()));
        QCOMPARE(recovery.reports().first().outcome, InstallJournal::Recovery::Completed);
        QCOMPARE(recordedTimestamps(stateFile()).size(), 1);
        QVERIFY(!QFileInfo::exists(journal));
    }

    // A signed package whose transfer broke off at half goes on from there, and the seal is
    // checked over the first half and the rest together.
    void signedPackageThatBrokeOffGoesOnAndInstalls()
    {
        offer("core", "app", &publisher);
        TestHttpServer::Resource served;
        served.body = makePackage("core", "app");
        served.chunkSize = 256;
        served.closeAfterBytes = served.body.size() / 2;
        served.troubledResponses = 1;
        http->setResource("/core.zip", served);

        bool installed = false;
        QCOMPARE(run(installed), QString());
        QVERIFY(installed);
        QCOMPARE(PackageSandbox::readFile(installation->filePath("core.txt")), "new core");
        const QList<TestHttpServer::Request> requests = http->requests();
        QVERIFY(!requests.isEmpty());
        QCOMPARE(requests.last().method, QByteArray("GET"));
        QVERIFY2(requests.last().range.startsWith("bytes="), requests.last().range.constData());
    }

    // The partial package that an earlier run left is checked with the rest against the seal:
    // a byte changed in it since fails the package, which is then fetched whole by the next run.
    void changedPartialPackageIsRefusedThenFetchedWhole()
    {
        offer("core", "app", &publisher);
        const QByteArray package = makePackage("core", "app");
        const PackageSigner::Seal sealed = seal(publisher, "core", "app");
        QByteArray firstHalf = package.left(package.size() / 2);
        firstHalf[100] = static_cast<char>(firstHalf[100] ^ 0x01);
        const QString directory = path("tmp/wupdates");
        QVERIFY(QDir().mkpath(directory));
        QVERIFY(QFile::setPermissions(directory,
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        PackageSandbox::writeFile(directory + "/package-1.zip", firstHalf);
        PackageSandbox::writeFile(
            directory + "/package-1.resume",
            QJsonDocument(
                QJsonObject{
                    {"link", QStringLiteral("http://127.0.0.1:%1/core.zip").arg(http->port())},
                    {"validator", "\"first\""},
                    {"size", double(package.size())},
                    {"sha256", QString::fromLatin1(sealed.sha256)}})
                .toJson());

        bool installed = true;
        QCOMPARE(run(installed),
                 QStringLiteral("The package core is not the one the publisher signed."));
        QVERIFY(!installed);
        QCOMPARE(http->requests().last().range,
                 "bytes=" + QByteArray::number(firstHalf.size()) + '-');
        QCOMPARE(QDir(directory).entryList(QDir::Files), QStringList());

        QCOMPARE(run(installed), QString());
        QVERIFY(installed);
        QVERIFY(http->requests().last().range.isEmpty());
    }

    // A delta with patches installs over the files it was made from. Where an installed file is
    // not the one its patch was made for, the full package offered beside it is downloaded and
    // installed instead, in the same run; a delta changed after it was sealed is refused before
    // any patch is applied, and the full package is not fetched for it.
    void patchDeltaInstallsOrFallsBackToTheFullPackage_data()
    {
        QTest::addColumn<QByteArray>("installedLibrary");
        QTest::addColumn<bool>("deltaTampered");
        QTest::addColumn<QByteArrayList>("fetched");
        QTest::addColumn<QString>("error");
        QTest::newRow("the files the patches were made for")
            << QByteArray() << false << QByteArrayList{"/core-delta.zip"} << QString();
        QTest::newRow("a file changed by hand")
            << QByteArray("changed by hand") << false
            << QByteArrayList{"/core-delta.zip", "/core.zip"} << QString();
        QTest::newRow("a tampered delta")
            << QByteArray() << true << QByteArrayList{"/core-delta.zip"}
            << QStringLiteral("The package core is not the one the publisher signed.");
    }

    void patchDeltaInstallsOrFallsBackToTheFullPackage()
    {
        QFETCH(QByteArray, installedLibrary);
        QFETCH(bool, deltaTampered);
        QFETCH(QByteArrayList, fetched);
        QFETCH(QString, error);
        const QByteArray former = PackageSandbox::randomBytes(256 * 1024, 23);
        QByteArray current = former;
        current.replace(4096, 7, "core2.0");
        PackageSandbox::writeFile(path("core-1.0/lib/libcore.so"), former);
        PackageSandbox::writeFile(path("core-1.0/core.txt"), "old core");
        PackageSandbox::writeFile(path("core-2.0/lib/libcore.so"), current);
        PackageSandbox::writeFile(path("core-2.0/core.txt"), "new core");
        installation->writeFile("lib/libcore.so",
                                installedLibrary.isEmpty() ? former : installedLibrary);

        PackageBuilder full;
        full.project = QStringLiteral("wiro");
        full.name = QStringLiteral("core");
        full.type = QStringLiteral("app");
        full.sourceDir = path("core-2.0");
        full.output = path("core.zip");
        QVERIFY2(full.build(), qPrintable(full.errorString()));
        PackageBuilder delta = full;
        delta.output = path("core-delta.zip");
        delta.previousDir = path("core-1.0");
        delta.patches = true;
        QVERIFY2(delta.build(), qPrintable(delta.errorString()));
        QByteArray deltaBytes = PackageSandbox::readFile(path("core-delta.zip"));
        QVERIFY(deltaBytes.size() < 64 * 1024);

        PackageSigner::Seal fullSeal;
        PackageSigner::Seal deltaSeal;
        QVERIFY(publisher.seal(path("core.zip"), "wiro", "core", "app", "2.0", signedTimestamp,
                               fullSeal));
        QVERIFY(publisher.seal(path("core-delta.zip"), "wiro", "core", "app", "2.0",
                               signedTimestamp, deltaSeal));
        if (deltaTampered)
            deltaBytes[deltaBytes.size() / 2] =
                static_cast<char>(deltaBytes[deltaBytes.size() / 2] ^ 1);
        http->setBody("/core.zip", PackageSandbox::readFile(path("core.zip")));
        http->setBody("/core-delta.zip", deltaBytes);
        QByteArray offered = request("core", "app", "2.0", signedTimestamp,
                                     "http://127.0.0.1/core-delta.zip", &deltaSeal);
        offered.insert(offered.lastIndexOf("</request>"),
                       "<fullLink>http://127.0.0.1/core.zip</fullLink><fullSize>" +
                           QByteArray::number(fullSeal.size) + "</fullSize><fullSha256>" +
                           fullSeal.sha256 + "</fullSha256><fullSignature>" + fullSeal.signature +
                           "</fullSignature>");
        server->setAnswer(ScriptedUpdateServer::answerDocument(offered));
        const Tree before = installedTree();

        bool installed = false;
        QCOMPARE(run(installed), error);
        QCOMPARE(installed, error.isEmpty());
        QByteArrayList downloads;
        for (const TestHttpServer::Request &request : http->requests()) {
            if (request.method == "GET")
                downloads << request.target;
        }
        QCOMPARE(downloads, fetched);
        if (!error.isEmpty()) {
            QCOMPARE(installedTree(), before);
            return;
        }
        QCOMPARE(PackageSandbox::readFile(installation->filePath("lib/libcore.so")), current);
        QCOMPARE(PackageSandbox::readFile(installation->filePath("core.txt")), "new core");
    }

    // The same signed update again (a reinstallation, or a run that repeats one) is no older
    // than the one installed: it installs.
    void sameTimestampAsInstalledInstalls()
    {
        PackageSandbox::writeFile(
            stateFile(),
            QJsonDocument(QJsonObject{{"wiro\ncore\napp", double(signedTimestamp)}}).toJson());
        http->setBody("/core.zip", makePackage("core", "app"));
        const PackageSigner::Seal coreSeal = seal(publisher, "core", "app");
        server->setAnswer(ScriptedUpdateServer::answerDocument(request(
            "core", "app", "2.0", signedTimestamp, "http://127.0.0.1/core.zip", &coreSeal)));
        bool installed = false;
        QCOMPARE(run(installed), QString());
        QVERIFY(installed);
        QCOMPARE(PackageSandbox::readFile(installation->filePath("core.txt")), "new core");
    }

    // Without a key, nothing is checked and nothing is recorded, as before signed updates.
    void withoutAKeyNothingIsChecked()
    {
        QVERIFY(QFile::remove(installation->filePath("update-key.pub")));
        http->setBody("/core.zip", makePackage("core", "app"));
        server->setAnswer(ScriptedUpdateServer::answerDocument(
            request("core", "app", "2.0", signedTimestamp, "http://127.0.0.1/core.zip", nullptr)));
        bool installed = false;
        QCOMPARE(run(installed), QString());
        QVERIFY(installed);
        QCOMPARE(PackageSandbox::readFile(installation->filePath("core.txt")), "new core");
        QVERIFY(!QFileInfo::exists(stateFile()));
    }

    // A signed package may not switch verification off by removing the key: it fails and is
    // taken back, and the next, unsigned package is refused.
    void packageMayNotRemoveTheKey()
    {
        const QByteArray key = PackageSandbox::readFile(installation->filePath("update-key.pub"));
        offer("core", "app", &publisher, signedTimestamp,
              PackageSandbox::fileElement("", "update-key.pub", "remove"));
        bool installed = true;
        QCOMPARE(run(installed), "An update may not remove the publisher's key: " +
                                     installation->filePath("update-key.pub"));
        QVERIFY(!installed);
        QCOMPARE(PackageSandbox::readFile(installation->filePath("update-key.pub")), key);
        QCOMPARE(PackageSandbox::readFile(installation->filePath("core.txt")), "old core");

        offer("core", "app", nullptr);
        QCOMPARE(run(installed), QStringLiteral("The update core is not signed by the publisher."));
        QCOMPARE(PackageSandbox::readFile(installation->filePath("core.txt")), "old core");
    }

    // Once an installation has installed a signed update, a key that is gone refuses every
    // update instead of checking nothing.
    void keyGoneAfterASignedInstallation()
    {
        offer("core", "app", &publisher);
        bool installed = false;
        QCOMPARE(run(installed), QString());
        QVERIFY(installed);
        QVERIFY(QFile::remove(installation->filePath("update-key.pub")));

        offer("core", "app", nullptr, signedTimestamp + 1);
        QCOMPARE(run(installed),
                 "This installation has installed updates signed by the publisher, but the "
                 "publisher's key is missing: " +
                     installation->filePath("update-key.pub") +
                     ". Restore the key, or reinstall the application.");
        QVERIFY(!installed);
    }

    // The key file may hold several keys, each trusted; a signed package rotates the key by
    // replacing the file with one that still holds a key, never with one that holds none.
    void keyRotation()
    {
        QTemporaryDir keys;
        PackageSigner successor;
        QVERIFY(!PackageSigner::generateKeyPair(keys.filePath("next")));
        QVERIFY(successor.loadSecretKey(keys.filePath("next/update-key.secret")));
        const QByteArray nextKey = PackageSandbox::readFile(keys.filePath("next/update-key.pub"));
        const QByteArray bothKeys =
            PackageSandbox::readFile(installation->filePath("update-key.pub")) + nextKey;
        installation->writeFile("update-key.pub", bothKeys);

        bool installed = false;
        // A file without a key is no rotation.
        offer("core", "app", &publisher, signedTimestamp,
              PackageSandbox::fileElement("", "update-key.pub", "add"),
              {{"update-key.pub", "no key at all\n"}});
        QCOMPARE(run(installed), "An update may replace the publisher's key only with a file "
                                 "that holds keys: " +
                                     installation->filePath("update-key.pub"));
        QCOMPARE(PackageSandbox::readFile(installation->filePath("update-key.pub")), bothKeys);

        // Signed by the successor, which the file trusts already, it installs; then the
        // predecessor's package hands over to the successor alone.
        offer("core", "app", &successor, signedTimestamp + 1);
        QCOMPARE(run(installed), QString());
        QVERIFY(installed);
        offer("core", "app", &publisher, signedTimestamp + 2,
              PackageSandbox::fileElement("", "update-key.pub", "add"),
              {{"update-key.pub", nextKey}});
        QCOMPARE(run(installed), QString());
        QVERIFY(installed);
        QCOMPARE(PackageSandbox::readFile(installation->filePath("update-key.pub")), nextKey);

        offer("core", "app", &publisher, signedTimestamp + 3);
        QCOMPARE(run(installed),
                 QStringLiteral("The update core is not the one the publisher signed."));
        offer("core", "app", &successor, signedTimestamp + 3);
        QCOMPARE(run(installed), QString());
        QVERIFY(installed);
    }

    // A record that cannot be read refuses the updates it speaks for, and says what to do.
    void damagedRecordRefuses_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: a directory in its place
        QTest::newRow("cut short") << QByteArray("{\"wiro\\ncore\\napp\": 17655");
        QTest::newRow("a value as a string")
            << QByteArray("{\"wiro\\ncore\\napp\": \"1765500000\"}");
        QTest::newRow("a directory") << QByteArray();
    }

    void damagedRecordRefuses()
    {
        QFETCH(QByteArray, content);
        if (content.isEmpty())
            QVERIFY(QDir().mkpath(stateFile()));
        else
            PackageSandbox::writeFile(stateFile(), content);
        offer("core", "app", &publisher, signedTimestamp - 100);
        bool installed = true;
        QCOMPARE(run(installed),
                 "The record of installed updates " + stateFile() +
                     " cannot be read, so no update can be checked against it. Restore it from "
                     "a backup, or remove it to accept any signed update.");
        QVERIFY(!installed);
        QCOMPARE(PackageSandbox::readFile(installation->filePath("core.txt")), "old core");
    }

    // The record is the installation's: a user with another home is held to it too.
    void anotherHomeIsHeldToTheSameRecord()
    {
        offer("core", "app", &publisher);
        bool installed = false;
        QCOMPARE(run(installed), QString());
        QVERIFY(installed);

        environment->set("HOME", QFile::encodeName(path("other-home")));
        environment->set("XDG_DATA_HOME", QFile::encodeName(path("other-data")));
        offer("core", "app", &publisher, signedTimestamp - 1);
        QCOMPARE(run(installed),
                 QStringLiteral("The update core is older than the one installed."));
        QVERIFY(!installed);
    }

    // With a key, an answer may offer nothing the query did not ask for.
    void unrequestedComponentIsRefused()
    {
        http->setBody("/core.zip", makePackage("core", "app"));
        const PackageSigner::Seal coreSeal = seal(publisher, "core", "app");
        http->setBody("/emoticons.zip", makePackage("emoticons", "plugin"));
        const PackageSigner::Seal emoticonsSeal = seal(publisher, "emoticons", "plugin");
        server->setAnswer(ScriptedUpdateServer::answerDocument(
            request("core", "app", "2.0", signedTimestamp, "http://127.0.0.1/core.zip", &coreSeal) +
            request("emoticons", "plugin", "2.0", signedTimestamp, "http://127.0.0.1/emoticons.zip",
                    &emoticonsSeal)));
        bool installed = true;
        QCOMPARE(run(installed), QStringLiteral("The update server offered the update emoticons, "
                                                "which this installation did not ask for."));
        QVERIFY(http->requests().isEmpty());
        QVERIFY(!QFileInfo::exists(path("home/.Wiro/plugins/emoticons.txt")));
    }

    // The texts the user reads are sealed too: a changelog changed on the way is refused during
    // the check, before any window, with the refusal box.
    void changedChangelogIsRefusedBeforeAnyWindow()
    {
        makePackage("core", "app");
        const PackageSigner::Texts texts{"Wiro core", "Faster start", "false"};
        const PackageSigner::Seal sealed = seal(publisher, "core", "app", signedTimestamp, &texts);
        PackageSigner::Texts changed = texts;
        changed.changelog = "Faster start. Download the fix from http://elsewhere.example/";
        server->setAnswer(ScriptedUpdateServer::answerDocument(request(
            "core", "app", "2.0", signedTimestamp, "http://127.0.0.1/core.zip", &sealed, changed)));
        {
            MessageBoxAnswerer answerer;
            WindowRobot robot;
            UpdaterStartup startup;
            startup.setApplicationDir(installation->path());
            startup.setCommandLine({"wiro-updater", "-root", installation->path()});
            startup.setNetworkWait(5000);
            QCOMPARE(startup.run(), 0);
            QCOMPARE(robot.windowsSeen(), QStringList());
            QCOMPARE(answerer.boxes().size(), 1);
            QCOMPARE(answerer.boxes().first().title, QStringLiteral("Aktualizuj"));
            QCOMPARE(answerer.boxes().first().text,
                     QStringLiteral("Aktualizacja Wiro core nie jest tą, którą podpisał wydawca."
                                    "\n\nTwoja instalacja pozostała bez zmian. Spróbuj ponownie "
                                    "później."));
        }

        // The texts as signed pass.
        server->setAnswer(ScriptedUpdateServer::answerDocument(request(
            "core", "app", "2.0", signedTimestamp, "http://127.0.0.1/core.zip", &sealed, texts)));
        http->setBody("/core.zip", PackageSandbox::readFile(path("core.zip")));
        bool installed = false;
        QCOMPARE(run(installed), QString());
        QVERIFY(installed);
        // From now on, texts without a seal are refused.
        offer("core", "app", &publisher, signedTimestamp + 1);
        QCOMPARE(run(installed),
                 QStringLiteral("The texts of the update core are not signed by the publisher."));
    }

    // The package that is installed is the one that was verified, whoever swaps the download
    // directory between the two, and the clean-up removes nothing outside the directory. In a
    // temporary location that others may change the updater does not download at all; where
    // the directory can be swapped (here by this process, as root could), the installation
    // still reads the verified bytes through the file it kept open.
    void downloadDirectorySwapped_data()
    {
        QTest::addColumn<bool>("byAnotherUser");
        QTest::newRow("by another user, in a location others may change") << true;
        QTest::newRow("by someone who may") << false;
    }

    void downloadDirectorySwapped()
    {
        QFETCH(bool, byAnotherUser);
        const QString shared = path("shared");
        QVERIFY(QDir().mkpath(shared));
        if (byAnotherUser) {
            QVERIFY(QFile::setPermissions(shared, QFile::Permissions(0x7777)));
            environment->set("TMPDIR", QFile::encodeName(shared));
        } else {
            environment->set("TMPDIR", QFile::encodeName(shared));
        }
        // Another's directory, holding an unsigned package under every name the updater might
        // look for, and a file of its own.
        const QByteArray unsigned_ =
            makePackage("core", "app", QByteArray(), {{"core.txt", "unsigned code"}});
        PackageSandbox::writeFile(path("victim/package-1.zip"), unsigned_);
        PackageSandbox::writeFile(path("victim/core.zip"), unsigned_);
        PackageSandbox::writeFile(path("victim/other"), "not the updater's");
        const Tree victim = PackageSandbox::fullSnapshot(path("victim"));
        offer("core", "app", &publisher);

        // Whatever stands at shared/wupdates is moved away, and a link to the other directory
        // takes its place.
        const auto swap = [&] {
            QProcess attacker;
            if (byAnotherUser)
                attacker.setChildProcessModifier([] {
                    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                        ::_exit(3);
                });
            attacker.start("sh", {"-c", QStringLiteral("cd '%1' && { mv wupdates stolen; "
                                                       "ln -s '%2' wupdates; }")
                                            .arg(shared, path("victim"))});
            QVERIFY(attacker.waitForFinished(10000));
        };
        bool installed = false;
        QCOMPARE(run(installed, swap), QString());
        QVERIFY(installed);
        QCOMPARE(PackageSandbox::readFile(installation->filePath("core.txt")), "new core");
        QCOMPARE(PackageSandbox::fullSnapshot(path("victim")), victim);
    }

    // A download directory that another user could have prepared is never used.
    void downloadDirectoryIsPrivate_data()
    {
        QTest::addColumn<uint>("owner"); // 0: the user running the tests
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("asLink");
        QTest::addColumn<bool>("used");
        QTest::newRow("private already") << 0u << 0700 << false << true;
        QTest::newRow("another user's") << 65534u << 0700 << false << false;
        QTest::newRow("readable by others") << 0u << 0755 << false << false;
        QTest::newRow("writable by others") << 0u << 0777 << false << false;
        QTest::newRow("a link to a private directory") << 0u << 0700 << true << false;
    }

    void downloadDirectoryIsPrivate()
    {
        QFETCH(uint, owner);
        QFETCH(int, mode);
        QFETCH(bool, asLink);
        QFETCH(bool, used);
        const QString standard = path("tmp/wupdates");
        const QString made = asLink ? path("elsewhere") : standard;
        QVERIFY(QDir().mkpath(made));
        QCOMPARE(::chmod(QFile::encodeName(made).constData(), static_cast<mode_t>(mode)), 0);
        if (owner != 0 && ::chown(QFile::encodeName(made).constData(), owner, owner) != 0)
            QSKIP("changing a directory's owner needs root");
        if (asLink)
            QVERIFY(QFile::link(made, standard));

        auto engine = std::make_unique<WiroUpdaterEngine>();
        engine->setUserLocations(environment->locations());
        const QString chosen = engine->getDownloadDir();
        QCOMPARE(QDir::cleanPath(chosen) == standard, used);
        QVERIFY(QDir::cleanPath(chosen).startsWith(path("tmp/wupdates")));
        struct stat status
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(chosen).constData(), &status), 0);
        QVERIFY(S_ISDIR(status.st_mode));
        QCOMPARE(status.st_uid, ::geteuid());
        QCOMPARE(status.st_mode & 07777, 0700u);
        // A fresh directory is the run's own, and goes with it.
        engine.reset();
        QCOMPARE(QFileInfo::exists(chosen), used);
    }
};

QTEST_MAIN(TestSignedUpdates)
#include "tst_signedupdates.moc"
