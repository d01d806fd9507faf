#include "engine/UpdateVerifier.h"
#include "engine/WiroUpdaterEngine.h"
#include "package/InstallationState.h"
#include "tests/support/PackageSandbox.h"
#include "tests/support/TestArchive.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestInstallation.h"
#include "tools/PackageSigner.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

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

    // A package that adds "<name>.txt"; returns its archive's bytes.
    QByteArray makePackage(const QByteArray &name, const QByteArray &type)
    {
        const auto update = PackageSandbox::update(name, type, "http://127.0.0.1/" + name + ".zip");
        const QString archive = path(QString::fromLatin1(name + ".zip"));
        TestArchive writer(archive);
        writer.addFile(name + ".xml",
                       PackageSandbox::manifest(
                           *update, PackageSandbox::fileElement("", name + ".txt", "add")));
        writer.addFile(name + ".txt", "new " + name);
        if (!writer.close())
            qFatal("cannot write the package");
        return PackageSandbox::readFile(archive);
    }

    PackageSigner::Seal seal(const PackageSigner &signer, const QByteArray &name,
                             const QByteArray &type)
    {
        PackageSigner::Seal result;
        QString error;
        if (!signer.seal(path(QString::fromLatin1(name + ".zip")), "wiro",
                         QString::fromLatin1(name), QString::fromLatin1(type), "2.0",
                         signedTimestamp, result, error))
            qFatal("%s", qPrintable(error));
        return result;
    }

    static QByteArray request(const QByteArray &name, const QByteArray &type,
                              const QByteArray &version, unsigned int timestamp,
                              const QByteArray &link, const PackageSigner::Seal *seal)
    {
        QByteArray element = "<request project='wiro' name='" + name + "' type='" + type +
                             "'><version>" + version + "</version><timestamp>" +
                             QByteArray::number(timestamp) + "</timestamp><link>" + link +
                             "</link>";
        if (seal)
            element += "<size>" + QByteArray::number(seal->size) + "</size><sha256>" +
                       seal->sha256 + "</sha256><signature>" + seal->signature + "</signature>";
        return element + "</request>";
    }

    // Runs the check, the download and, when it succeeds, the installation; returns the
    // download's error, or an empty text.
    QString run(bool &installed)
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
        installed = finished && engine.installUpdates() == InstallationRun::Outcome::Installed;
        return error;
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
        QString error;
        QVERIFY2(PackageSigner::generateKeyPair(keys.filePath("publisher"), error),
                 qPrintable(error));
        QVERIFY2(PackageSigner::generateKeyPair(keys.filePath("stranger"), error),
                 qPrintable(error));
        QVERIFY(publisher.loadSecretKey(keys.filePath("publisher/update-key.secret"), error));
        QVERIFY(stranger.loadSecretKey(keys.filePath("stranger/update-key.secret"), error));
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

    void refusals_data()
    {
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
        const QString unsigned_ = "The update core is not signed by the publisher.";
        const QString forged = "The update core is not the one the publisher signed.";
        const QString damaged = "The package core is not the one the publisher signed.";
        const QByteArray key;
        const unsigned int ts = signedTimestamp;
        QTest::newRow("no signature")
            << false << true << key << QByteArray("core") << QByteArray("2.0") << ts << 0u
            << qint64(-1) << qint64(-1) << qint64(0) << unsigned_ << false;
        QTest::newRow("another key")
            << true << false << key << QByteArray("core") << QByteArray("2.0") << ts << 0u
            << qint64(-1) << qint64(-1) << qint64(0) << forged << false;
        QTest::newRow("key file unreadable")
            << true << true << QByteArray("not a key") << QByteArray("core") << QByteArray("2.0")
            << ts << 0u << qint64(-1) << qint64(-1) << qint64(0)
            << QStringLiteral("The publisher's key cannot be read: <key file>") << false;
        QTest::newRow("replayed for another component")
            << true << true << key << QByteArray("emoticons") << QByteArray("2.0") << ts << 0u
            << qint64(-1) << qint64(-1) << qint64(0)
            << "The update emoticons is not the one the publisher signed." << false;
        QTest::newRow("version changed")
            << true << true << key << QByteArray("core") << QByteArray("2.1") << ts << 0u
            << qint64(-1) << qint64(-1) << qint64(0) << forged << false;
        QTest::newRow("timestamp changed")
            << true << true << key << QByteArray("core") << QByteArray("2.0") << ts + 1 << 0u
            << qint64(-1) << qint64(-1) << qint64(0) << forged << false;
        QTest::newRow("older than the one installed")
            << true << true << key << QByteArray("core") << QByteArray("2.0") << ts << ts + 1
            << qint64(-1) << qint64(-1) << qint64(0)
            << "The update core is older than the one installed." << false;
        QTest::newRow("flipped byte")
            << true << true << key << QByteArray("core") << QByteArray("2.0") << ts << 0u
            << qint64(-1) << qint64(40) << qint64(0) << damaged << true;
        QTest::newRow("truncated")
            << true << true << key << QByteArray("core") << QByteArray("2.0") << ts << 0u
            << qint64(100) << qint64(-1) << qint64(0) << damaged << true;
        QTest::newRow("bytes beyond the signed size")
            << true << true << key << QByteArray("core") << QByteArray("2.0") << ts << 0u
            << qint64(-1) << qint64(-1) << qint64(32 << 20) << damaged << true;
    }

    void refusals()
    {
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

        if (!keyFile.isEmpty())
            installation->writeFile("update-key.pub", keyFile);
        if (installedTimestamp > 0) {
            QJsonObject installed{{"wiro\ncore\napp", double(installedTimestamp)}};
            PackageSandbox::writeFile(stateFile(), QJsonDocument(installed).toJson());
        }
        const QByteArray stateBefore = PackageSandbox::readFile(stateFile());
        QByteArray archive = makePackage("core", "app");
        const PackageSigner::Seal coreSeal =
            seal(signedByThePublisher ? publisher : stranger, "core", "app");
        server->setAnswer(ScriptedUpdateServer::answerDocument(
            request(offeredName, offeredName == "core" ? "app" : "plugin", offeredVersion,
                    offeredTimestamp, "http://127.0.0.1/core.zip", sealed ? &coreSeal : nullptr)));
        if (servedLength >= 0)
            archive.truncate(servedLength);
        if (flippedByte >= 0)
            archive[flippedByte] = static_cast<char>(archive[flippedByte] ^ 0x20);
        TestHttpServer::Resource served;
        served.body = archive + QByteArray(extraBytes, 'x');
        served.chunkSize = 64 * 1024;
        http->setResource("/core.zip", served);
        const Tree before = installedTree();

        bool installed = true;
        error.replace(QStringLiteral("<key file>"), installation->filePath("update-key.pub"));
        QCOMPARE(run(installed), error);
        QVERIFY(!installed);
        QCOMPARE(installedTree(), before);
        QCOMPARE(PackageSandbox::readFile(stateFile()), stateBefore);
        bool requested = false;
        for (const TestHttpServer::Request &request : http->requests())
            requested = requested || request.method == "GET";
        QCOMPARE(requested, fetched);
        QCOMPARE(QDir(path("tmp/wupdates")).entryList(QDir::Files), QStringList());
        // The transfer stopped as soon as a byte beyond the signed size arrived, long before
        // the server had sent what it offered.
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
