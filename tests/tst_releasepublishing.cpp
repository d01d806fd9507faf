/*
 * Tests ReleasePublisher against a root that a ReleaseServer serves. stage() writes and seals a
 * core and a theme package per version, and publish() moves a staging directory into the root. The
 * server's answers name the packages of the release that root/current links to. One test follows
 * three releases and what each leaves of older ones, one checks that refused publications leave
 * every served file as it was, and one runs two client threads querying and downloading while five
 * releases are published.
 */
#include "publisher/PackageSigner.h"
#include "publisher/ReleasePublisher.h"
#include "server/ReleaseServer.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/PackageSandbox.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QXmlStreamReader>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

// A query naming both components; the tests read the version, link, size and hash that the answer
// offers for each.
const QByteArray bothComponents =
    "<s><update><component project='wiro' name='core' type='app' version='0' />"
    "<component project='wiro' name='theme' type='plugin' version='0' /></update></s>";

struct OfferedPackage
{
    QString version;
    QString link;
    // Stays -1 when the answer has no size element for the component.
    qint64 size = -1;
    QByteArray sha256;
};

// The updates of an answer by component name; empty for an answer that is not XML.
std::map<QString, OfferedPackage> offers(const QByteArray &answer)
{
    std::map<QString, OfferedPackage> found;
    QXmlStreamReader reader(answer);
    // Name of the component whose request element was read last; elements before the first request
    // are skipped.
    QString component;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QStringView element = reader.name();
        if (element == QStringLiteral("request")) {
            component = reader.attributes().value(QStringLiteral("name")).toString();
            continue;
        }
        if (component.isEmpty())
            continue;
        // Any element inside a request creates the component's entry, so a request without package
        // details still yields an entry with empty fields, which the clients count as broken.
        OfferedPackage &offer = found[component];
        if (element == QStringLiteral("version"))
            offer.version = reader.readElementText();
        else if (element == QStringLiteral("link"))
            offer.link = reader.readElementText();
        else if (element == QStringLiteral("size"))
            offer.size = reader.readElementText().toLongLong();
        else if (element == QStringLiteral("sha256"))
            offer.sha256 = reader.readElementText().toLatin1();
    }
    // A malformed answer yields no offers at all rather than the part read before the error.
    return reader.hasError() ? std::map<QString, OfferedPackage>() : found;
}

// The body of an HTTP answer.
QByteArray body(const QByteArray &response)
{
    // Headers end at the first blank line; without one there is no body.
    const qsizetype end = response.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : response.mid(end + 4);
}

} // namespace

// Publishing a release into the root that the server serves, while the server serves it.
class TestReleasePublishing : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir keys;
    // Made anew by init() before each test, so each starts with an empty root and fresh staging
    // directories.
    std::unique_ptr<QTemporaryDir> work;
    // Holds the secret key loaded in initTestCase, used for every seal.
    PackageSigner signer;

    QString root() const { return work->filePath("root"); }

    // A staging directory of release "version": the core and a theme, each with a package of
    // its own bytes, sealed.
    QString stage(const QString &version, const QByteArray &filler = "bytes")
    {
        const QString staging = work->filePath("staging-" + version);
        QDir().mkpath(staging);
        for (const char *component : {"core", "theme"}) {
            const QString archive =
                staging + u'/' + QLatin1String(component) + u'-' + version + ".zip";
            PackageSandbox::writeFile(
                archive,
                (QByteArray(component) + ' ' + version.toUtf8() + ' ' + filler).repeated(4000));
            // Sealing writes a .release description beside each package, as the tests expect; the
            // last argument grows by ten per whole version, so 2.0 gets ten more than 1.0. A
            // failed seal is only logged, and the staging directory is returned anyway.
            const bool sealed = signer.sealRelease(
                archive, "wiro", QLatin1String(component),
                QLatin1String(qstrcmp(component, "core") == 0 ? "app" : "plugin"), version,
                static_cast<unsigned int>(1765500000 + version.toDouble() * 10));
            if (!sealed)
                qWarning("%s", qPrintable(signer.errorString()));
        }
        return staging;
    }

    bool publish(const QString &staging, QString *error = nullptr)
    {
        ReleasePublisher publisher(root());
        const bool published = publisher.publish(staging);
        // With an error pointer the caller checks the message, as refusals() does; otherwise a
        // failure is only logged.
        if (error)
            *error = publisher.errorString();
        else if (!published)
            qWarning("%s", qPrintable(publisher.errorString()));
        return published;
    }

    // Empty when current is not a symbolic link, as QFileInfo::symLinkTarget returns for other
    // files.
    QString currentTarget() const { return QFileInfo(root() + "/current").symLinkTarget(); }

private slots:
    void initTestCase()
    {
        // generateKeyPair's result tests false on success; the secret key it writes into keys is
        // then loaded for every seal.
        QVERIFY(!PackageSigner::generateKeyPair(keys.path()));
        QVERIFY(signer.loadSecretKey(keys.filePath("update-key.secret")));
    }

    void init() { work = std::make_unique<QTemporaryDir>(); }

    // Each release is served whole once published; the one before stays with its packages,
    // older ones go with the packages that no kept release names.
    void releasesFollowOneAnother()
    {
        QVERIFY(publish(stage("1.0")));
        // The server starts only after the first release exists; answer() is called in process,
        // while the last test goes over the loopback ports.
        ReleaseServer server(root());
        QVERIFY2(server.listen(QHostAddress::LocalHost, 0, 0), qPrintable(server.errorString()));
        QCOMPARE(offers(server.answer(bothComponents))["core"].version, "1.0");
        // The release directory that current links to, remembered to check later that it is
        // pruned.
        const QString first = QFileInfo(currentTarget()).fileName();

        QVERIFY(publish(stage("2.0")));
        QCOMPARE(offers(server.answer(bothComponents))["theme"].version, "2.0");
        // After 2.0, the 1.0 release directory and its core package remain as the release before.
        QVERIFY(QFileInfo::exists(root() + "/releases/" + first));
        QVERIFY(QFileInfo::exists(root() + "/core-1.0.zip"));

        // The third keeps the theme of the second: its package stays.
        const QString third = stage("3.0");
        // Release 3.0 reuses the theme of 2.0: the 3.0 theme and its description are swapped for
        // copies of the 2.0 ones, same bytes and seal.
        QVERIFY(QFile::remove(third + "/theme-3.0.zip"));
        QVERIFY(QFile::remove(third + "/theme-3.0.release"));
        QVERIFY(QFile::copy(work->filePath("staging-2.0/theme-2.0.zip"), third + "/theme-2.0.zip"));
        QVERIFY(QFile::copy(work->filePath("staging-2.0/theme-2.0.release"),
                            third + "/theme-2.0.release"));
        QVERIFY(publish(third));
        const std::map<QString, OfferedPackage> offered = offers(server.answer(bothComponents));
        QCOMPARE(offered.at("core").version, "3.0");
        QCOMPARE(offered.at("theme").version, "2.0");
        // Publishing 3.0 prunes 1.0: its release directory, core-1.0.zip and theme-1.0.zip go,
        // while theme-2.0.zip stays because 3.0 names it.
        QVERIFY(!QFileInfo::exists(root() + "/releases/" + first));
        QCOMPARE(QDir(root()).entryList({"*.zip"}, QDir::Files, QDir::Name),
                 QStringList({"core-2.0.zip", "core-3.0.zip", "theme-2.0.zip"}));
        // Only the releases of 2.0 and 3.0 remain.
        QCOMPARE(QDir(root() + "/releases")
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                     .size(),
                 2);
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("a live package's name with other bytes")
            << "other bytes"
            << "core-1.0.zip is published already with other bytes";
        QTest::newRow("a package that its seal does not match")
            << "changed after sealing"
            << "core-2.0.zip is not the package that";
        // Same size as sealed, so only the hash can tell the difference.
        QTest::newRow("a package of its seal's size with other bytes")
            << "one byte changed after sealing"
            << "core-2.0.zip is not the package that";
        QTest::newRow("a description that is a link") << "description link"
                                                      << "core-2.0.release is a symbolic link";
        QTest::newRow("a description without a version")
            << "no version"
            << "lacks a project, name, type, version or package";
        QTest::newRow("current that is a directory") << "current directory"
                                                     << "is not a link that a publication switches";
    }

    // A publication that cannot be whole changes nothing that is served.
    void refusals()
    {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        QVERIFY(publish(stage("1.0")));
        QString staging;
        // Restaging 1.0 with other filler gives core-1.0.zip, already live, different bytes.
        if (fault == "other bytes") {
            staging = stage("1.0", "other");
        } else {
            staging = stage("2.0");
        }
        if (fault == "changed after sealing")
            PackageSandbox::writeFile(staging + "/core-2.0.zip", "changed");
        if (fault == "one byte changed after sealing") {
            QByteArray bytes = PackageSandbox::readFile(staging + "/core-2.0.zip");
            // Flips the lowest bit of the middle byte, keeping the size.
            bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
            PackageSandbox::writeFile(staging + "/core-2.0.zip", bytes);
        }
        if (fault == "description link") {
            // A file of the publisher's outside the staging directory, which reads as a
            // description.
            const QString outside = work->filePath("outside.conf");
            // The outside file holds a valid description plus an extra line, so only the link
            // itself is grounds for refusal.
            PackageSandbox::writeFile(outside,
                                      PackageSandbox::readFile(staging + "/core-2.0.release") +
                                          "password=secret\n");
            QVERIFY(QFile::remove(staging + "/core-2.0.release"));
            QVERIFY(QFile::link(outside, staging + "/core-2.0.release"));
        }
        if (fault == "no version") {
            PackageSandbox::writeFile(staging + "/core-2.0.release",
                                      "project=wiro\nname=core\ntype=app\npackage=core-2.0.zip\n");
        }
        // A real directory in place of the current link; currentTarget() is then empty both before
        // and after.
        if (fault == "current directory") {
            QVERIFY(QFile::remove(root() + "/current"));
            QVERIFY(QDir().mkpath(root() + "/current"));
        }
        const QString before = currentTarget();
        // Every file under the root, compared after the refused publication to show nothing served
        // changed.
        const QMap<QString, QString> served = PackageSandbox::fullSnapshot(root());

        QString error;
        QVERIFY(!publish(staging, &error));
        QVERIFY2(error.contains(message), qPrintable(error));
        QCOMPARE(currentTarget(), before);
        QCOMPARE(PackageSandbox::fullSnapshot(root()), served);
    }

    // Clients that query and download in a loop while releases are published see one release
    // or the next, whole, and find every package as its seal says.
    void clientsSeeOneReleaseOrTheOther()
    {
        QVERIFY(publish(stage("1.0")));
        ReleaseServer server(root());
        QVERIFY2(server.listen(QHostAddress::LocalHost, 0, 0), qPrintable(server.errorString()));

        // The counters are atomic because both client threads update them; releasesSeen is guarded
        // by seenLock.
        std::atomic<bool> stopping{false};
        std::mutex seenLock;
        std::set<QString> releasesSeen;
        std::atomic<int> answers{0}, broken{0}, mixed{0}, unsealed{0};
        auto client = [&] {
            while (!stopping) {
                const std::map<QString, OfferedPackage> offered =
                    offers(LoopbackClient::exchange(server.updatePort(), bothComponents));
                ++answers;
                // An answer lacking either component, a core version or either hash counts as
                // broken.
                if (offered.size() != 2 || offered.count("core") == 0 ||
                    offered.count("theme") == 0 || offered.at("core").version.isEmpty() ||
                    offered.at("core").sha256.isEmpty() || offered.at("theme").sha256.isEmpty()) {
                    ++broken;
                    continue;
                }
                // Both components of a staged release share its version, so differing versions
                // mean an answer mixed two releases.
                if (offered.at("core").version != offered.at("theme").version)
                    ++mixed;
                {
                    const std::lock_guard<std::mutex> guard(seenLock);
                    releasesSeen.insert(offered.at("core").version);
                }
                for (const auto &[name, offer] : offered) {
                    // Downloads by the link's path alone over the HTTP port with a bare request;
                    // the body must match the offer's size and its SHA-256 in hex.
                    const QByteArray package = body(LoopbackClient::exchange(
                        server.httpPort(),
                        "GET " + QUrl(offer.link).path().toUtf8() + " HTTP/1.1\r\n\r\n"));
                    if (package.size() != offer.size ||
                        QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex() !=
                            offer.sha256)
                        ++unsealed;
                }
            }
        };
        std::thread first(client), second(client);
        // Publishes 2.0 to 6.0 with pauses between, so the clients' queries fall before, between
        // and after switches.
        for (int release = 2; release <= 6; ++release) {
            QTest::qSleep(150);
            QVERIFY(publish(stage(QString::number(release) + ".0")));
        }
        QTest::qSleep(150);
        // Stops only after a final pause, and joins both threads before the counters are read.
        stopping = true;
        first.join();
        second.join();
        qInfo("%d answers, releases seen: %zu", answers.load(), releasesSeen.size());
        QCOMPARE(broken.load(), 0);
        QCOMPARE(mixed.load(), 0);
        QCOMPARE(unsealed.load(), 0);
        // At least three versions seen shows the clients ran across several publications.
        QVERIFY(releasesSeen.size() >= 3);
    }
};

QTEST_GUILESS_MAIN(TestReleasePublishing)
#include "tst_releasepublishing.moc"
