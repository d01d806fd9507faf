#include "engine/PackageDownload.h"
#include "tests/support/PackageSandbox.h"
#include "tests/support/ProcessMemory.h"
#include "tests/support/TestEnvironment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

Q_DECLARE_METATYPE(TestHttpServer::Resource)

namespace {

QByteArray pattern(qsizetype size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + i * 7 % 251);
    return bytes;
}

} // namespace

// The download of a run's packages on its own, from a loopback HTTP server.
class TestDownload : public QObject
{
    Q_OBJECT

private:
    struct Offered
    {
        QByteArray name;
        QByteArray link;
    };

    std::unique_ptr<TestEnvironment> environment;
    TestHttpServer *http = nullptr;
    std::vector<std::unique_ptr<Update>> updates;
    UpdateVerifier verifier;
    std::unique_ptr<PackageDownload> download;
    QStringList events;

    // Links to the test's HTTP server; the port is replaced by the HTTP port in any case.
    QByteArray link(const QByteArray &path) const { return "http://127.0.0.1" + path; }

    // A download of these packages, in this order, into the test's temporary location (or
    // its private one, when the temporary one is not safe).
    void offer(const QList<Offered> &packages, int networkWait = 30000,
               const QString &temporaryLocation = QString(),
               const QString &privateLocation = QString())
    {
        updates.clear();
        for (const Offered &package : packages)
            updates.push_back(PackageSandbox::update(package.name, "app", package.link));
        download = std::make_unique<PackageDownload>(
            UpdateServerAddress::fromOverrides(QStringLiteral("127.0.0.1:1"),
                                               QString::number(http->port())),
            temporaryLocation.isNull() ? environment->temporary() : temporaryLocation,
            privateLocation.isNull() ? environment->path(QStringLiteral("private"))
                                     : privateLocation);
        download->setNetworkWait(networkWait);
        download->setRetryPauses({10, 20, 40});
        connect(download.get(), &PackageDownload::packageStarted, this,
                [this](const QString &name) { events << QStringLiteral("file ") + name; });
        connect(download.get(), &PackageDownload::progress, this, [this](int done) {
            if (events.isEmpty() || events.last() != QStringLiteral("progress %1").arg(done))
                events << QStringLiteral("progress %1").arg(done);
        });
        connect(download.get(), &PackageDownload::finished, this,
                [this] { events << QStringLiteral("finished"); });
        connect(download.get(), &PackageDownload::failed, this,
                [this](const QString &text) { events << QStringLiteral("error ") + text; });
    }

    void start()
    {
        QVector<Update *> packages;
        for (const auto &update : updates)
            packages.append(update.get());
        download->start(packages, verifier);
    }

    bool ended() const
    {
        return events.contains(QStringLiteral("finished")) ||
               !events.filter(QRegularExpression(QStringLiteral("^error "))).isEmpty();
    }

    // Runs what the end of the download left queued (calls, deferred deletions of its replies)
    // and tells whether the download is then at rest: with no request under way, nothing
    // further of it can happen.
    bool settled() const
    {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !download->requestInFlight();
    }

    QStringList errors() const
    {
        return events.filter(QRegularExpression(QStringLiteral("^error ")));
    }

    // The bytes of the index-th package, read through the file the download keeps open.
    QByteArray downloaded(qsizetype index) const
    {
        QFile file;
        if (download->package(index) < 0 ||
            !file.open(download->package(index), QIODevice::ReadOnly,
                       QFileDevice::DontCloseHandle) ||
            !file.seek(0))
            return "<missing>";
        return file.readAll();
    }

    // The entries in the download directory.
    QStringList filesLeft() const
    {
        if (download->directory().isEmpty())
            return {};
        return QDir(download->directory())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    bool packageFileLeft() const
    {
        const QStringList left = filesLeft();
        return std::any_of(left.cbegin(), left.cend(), [this](const QString &name) {
            return QFileInfo(download->directory() + name).isFile();
        });
    }

    // A run whose 40,000-byte package breaks off at half, from a server that sends it whole
    // again, leaves the half with its record for the next run; the resource it was served from.
    TestHttpServer::Resource leaveHalfAPackage(char seed)
    {
        TestHttpServer::Resource resource;
        resource.body = pattern(40000, seed);
        resource.chunkSize = 1000;
        resource.closeAfterBytes = 20000;
        resource.servesRanges = false;
        http->setResource("/pkg.zip", resource);
        offer({{"pkg", link("/pkg.zip")}});
        start();
        if (!QTest::qWaitFor([this] { return ended(); }, 10000) || !settled())
            qFatal("the first run did not end");
        download.reset();
        events.clear();
        return resource;
    }

private slots:
    void init()
    {
        environment = std::make_unique<TestEnvironment>();
        http = &environment->http();
        events.clear();
    }

    void cleanup()
    {
        download.reset();
        updates.clear();
        environment.reset();
    }

    void downloadsEveryPackageInOrder()
    {
        const QByteArray a = pattern(100, 'a'), b = pattern(200, 'b'), c = pattern(700, 'c');
        for (const auto &[path, body] : {std::pair{"/a.zip", a}, {"/b.zip", b}, {"/c.zip", c}}) {
            TestHttpServer::Resource resource;
            resource.body = body;
            resource.chunkSize = 50;
            resource.chunkDelayMs = 30;
            http->setResource(path, resource);
        }
        offer({{"a", link("/a.zip")}, {"b", link("/b.zip")}, {"c", link("/c.zip")}});
        start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QVERIFY(settled());

        QCOMPARE(events.count(QStringLiteral("finished")), 1);
        QVERIFY(errors().isEmpty());
        // The percentage at the end of each package, taken over all bytes of all packages.
        const QStringList milestones =
            events.filter(QRegularExpression(QStringLiteral("^file |^finished")));
        QCOMPARE(milestones, (QStringList{"file a", "file b", "file c", "finished"}));
        QCOMPARE(events.at(events.indexOf(QStringLiteral("file b")) - 1), "progress 10");
        QCOMPARE(events.at(events.indexOf(QStringLiteral("file c")) - 1), "progress 30");
        QCOMPARE(events.at(events.indexOf(QStringLiteral("finished")) - 1), "progress 100");
        // Progress rises in between too (Qt reports it at most every 100 ms) and never falls.
        QList<int> percentages;
        for (const QString &event : events.filter(QRegularExpression(QStringLiteral("^progress "))))
            percentages << event.section(u' ', 1).toInt();
        QVERIFY(std::is_sorted(percentages.begin(), percentages.end()));
        QVERIFY2(std::any_of(percentages.begin(), percentages.end(),
                             [](int percent) { return percent > 30 && percent < 100; }),
                 qPrintable(events.join(u',')));

        QCOMPARE(downloaded(0), a);
        QCOMPARE(downloaded(1), b);
        QCOMPARE(downloaded(2), c);
        QStringList methods;
        for (const TestHttpServer::Request &request : http->requests())
            methods << QString::fromLatin1(request.method + ' ' + request.target);
        QCOMPARE(methods, (QStringList{"HEAD /a.zip", "HEAD /b.zip", "HEAD /c.zip", "GET /a.zip",
                                       "GET /b.zip", "GET /c.zip"}));
    }

    void requestsOnlyThePathByPlainHttp_data()
    {
        QTest::addColumn<QByteArray>("link");
        QTest::newRow("query string") << QByteArray("http://127.0.0.1/p.zip?version=2#top");
        QTest::newRow("explicit port") << QByteArray("http://127.0.0.1:8443/p.zip");
        QTest::newRow("https scheme") << QByteArray("https://127.0.0.1/p.zip");
    }

    void requestsOnlyThePathByPlainHttp()
    {
        QFETCH(QByteArray, link);
        http->setBody("/p.zip", "package");
        offer({{"p", link}});
        start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QCOMPARE(events.last(), QStringLiteral("finished"));
        QCOMPARE(downloaded(0), QByteArray("package"));
        for (const TestHttpServer::Request &request : http->requests()) {
            QCOMPARE(request.target, QByteArray("/p.zip"));
            QCOMPARE(request.host, "127.0.0.1:" + QByteArray::number(http->port()));
        }
    }

    // Each package has a file of its own, whatever the links say: one never overwrites another.
    void packagesGetFilesOfTheirOwn()
    {
        http->setBody("/same.zip", "the same path");
        http->setBody("/files/wiro/abc.zip", "in a directory");
        offer({{"one", link("/same.zip")},
               {"two", link("/same.zip?again")},
               {"abc", link("/files/wiro/abc.zip")}});
        start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QCOMPARE(events.last(), QStringLiteral("finished"));
        QCOMPARE(downloaded(0), QByteArray("the same path"));
        QCOMPARE(downloaded(1), QByteArray("the same path"));
        QCOMPARE(downloaded(2), QByteArray("in a directory"));
        QCOMPARE(filesLeft(), (QStringList{"package-1.zip", "package-2.zip", "package-3.zip"}));
        QCOMPARE(http->requests().size(), 6);
        download->clear();
        QCOMPARE(filesLeft(), QStringList());
    }

    // A redirect is a download error: packages come from the link's host and path only.
    void redirectIsRefused()
    {
        TestHttpServer::Resource moved;
        moved.status = 301;
        moved.location = "/new/r.zip";
        http->setResource("/r.zip", moved);
        http->setBody("/new/r.zip", "moved package");
        offer({{"r", link("/r.zip")}});
        start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QVERIFY(settled());
        QCOMPARE(errors(), QStringList{"error Error 301 (Moved Permanently) while downloading r"});
        for (const TestHttpServer::Request &request : http->requests())
            QCOMPARE(request.target, QByteArray("/r.zip"));
        QCOMPARE(filesLeft(), QStringList());
    }

    void unannouncedLengthKeepsZeroPercent()
    {
        TestHttpServer::Resource resource;
        resource.body = pattern(5000, 'u');
        resource.announceLength = false;
        resource.chunkSize = 1000;
        resource.chunkDelayMs = 2;
        http->setResource("/u.zip", resource);
        offer({{"u", link("/u.zip")}});
        start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QCOMPARE(events, (QStringList{"file u", "progress 0", "finished"}));
        QCOMPARE(downloaded(0), resource.body);
    }

    void totalsAbove2GiB()
    {
        // The HEAD announces 2.5 GiB; 30 MiB arrive: 1 percent. 30 MiB times 100 is beyond 32
        // bits, so a count that overflowed would show here.
        TestHttpServer::Resource resource;
        resource.bodyFile = writeSource(30 * 1024 * 1024, 'g');
        resource.headLength = 2684354560;
        http->setResource("/big.zip", resource);
        offer({{"big", link("/big.zip")}});
        start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 30000);
        QCOMPARE(events.last(), QStringLiteral("finished"));
        QCOMPARE(events.at(events.size() - 2), QStringLiteral("progress 1"));
    }

    void linkLeavingTheDownloadDirectory_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("dot-dot") << QByteArray("/../escaped.zip");
        QTest::newRow("encoded dot-dot") << QByteArray("/a/%2e%2e/%2E%2E/escaped.zip");
        QTest::newRow("no file name") << QByteArray("/files/");
        QTest::newRow("empty path") << QByteArray("");
    }

    void linkLeavingTheDownloadDirectory()
    {
        QFETCH(QByteArray, path);
        http->setBody("/ok.zip", "fine");
        offer({{"ok", link("/ok.zip")}, {"bad", link(path)}});
        start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QCOMPARE(errors().size(), 1);
        QVERIFY2(errors().first().contains(QStringLiteral("bad")), qPrintable(errors().first()));
        QVERIFY(settled());
        QVERIFY(http->requests().isEmpty());
        QVERIFY(!QFile::exists(environment->path(QStringLiteral("tmp/escaped.zip"))));
        QCOMPARE(filesLeft(), QStringList());
    }

    // Downloads the one package "pkg" from url and expects the download to fail with an error
    // holding message, and nothing saved.
    // A package whose transfer broke off stays for a later run, with its record; after any
    // other failure, no package is left.
    void expectFailure(const QString &message, bool partialStays = false)
    {
        start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QVERIFY(settled());
        QCOMPARE(errors().size(), 1);
        QVERIFY2(errors().first().contains(message), qPrintable(errors().first()));
        QVERIFY(!events.contains(QStringLiteral("finished")));
        if (partialStays)
            QCOMPARE(filesLeft(), (QStringList{"package-1.resume", "package-1.zip"}));
        else
            QVERIFY(!packageFileLeft());
    }

    void serverFailures_data()
    {
        QTest::addColumn<TestHttpServer::Resource>("resource");
        QTest::addColumn<QString>("message");
        TestHttpServer::Resource served;
        served.body = pattern(4000, 'p');
        served.chunkSize = 1000;
        served.chunkDelayMs = 20;

        TestHttpServer::Resource missing = served;
        missing.status = 404; // the HEAD succeeds, the GET finds nothing
        missing.headStatus = 200;
        QTest::newRow("404") << missing << "Error 404 (Not Found) while downloading pkg";
        TestHttpServer::Resource failing = served;
        failing.status = 500;
        QTest::newRow("500 on HEAD")
            << failing << "Error 500 (Internal Server Error) while downloading pkg";
        // Asked for again three times, and sent whole and cut off each time.
        TestHttpServer::Resource closed = served;
        closed.closeAfterBytes = 1500;
        closed.servesRanges = false;
        QTest::newRow("closed mid-body every time") << closed << "Error while downloading pkg: ";
        TestHttpServer::Resource stalled = served;
        stalled.neverAnswer = true;
        QTest::newRow("stalled") << stalled << "The download of pkg stalled";
    }

    void serverFailures()
    {
        QFETCH(TestHttpServer::Resource, resource);
        QFETCH(QString, message);
        http->setResource("/pkg.zip", resource);
        offer({{"pkg", link("/pkg.zip")}}, 500);
        expectFailure(message, resource.closeAfterBytes >= 0);
        // Only a transfer that began is asked for again.
        const QList<TestHttpServer::Request> requests = http->requests();
        QCOMPARE(std::count_if(requests.cbegin(), requests.cend(),
                               [](const TestHttpServer::Request &request) {
                                   return request.method == "GET";
                               }),
                 resource.closeAfterBytes >= 0 ? 4
                 : resource.status == 404      ? 1
                                               : 0);
    }

    // A transfer that broke off goes on from its first missing byte, as long as the server
    // still has the version whose first part arrived; a server that sends the package whole
    // instead starts it again from its first byte. Either way the package arrives byte for byte.
    void brokenTransferGoesOn_data()
    {
        QTest::addColumn<TestHttpServer::Resource>("resource");
        QTest::addColumn<bool>("resumed");
        TestHttpServer::Resource half;
        half.body = pattern(40000, 'h');
        half.chunkSize = 1000;
        half.closeAfterBytes = 20000;
        half.troubledResponses = 1;
        QTest::newRow("closed at half") << half << true;
        TestHttpServer::Resource whole = half;
        whole.servesRanges = false;
        QTest::newRow("closed at half, sent whole again") << whole << false;
        TestHttpServer::Resource dripping = half;
        dripping.closeAfterBytes = -1;
        dripping.chunkSize = 100;
        dripping.chunkDelayMs = 50;
        QTest::newRow("too slow") << dripping << true;
    }

    void brokenTransferGoesOn()
    {
        QFETCH(TestHttpServer::Resource, resource);
        QFETCH(bool, resumed);
        http->setResource("/pkg.zip", resource);
        offer({{"pkg", link("/pkg.zip")}});
        download->setRateFloor(4096, 500);
        start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QCOMPARE(events.last(), QStringLiteral("finished"));
        QCOMPARE(downloaded(0), resource.body);
        QVERIFY(events.contains(QStringLiteral("progress 100")));

        const QList<TestHttpServer::Request> requests = http->requests();
        QCOMPARE(requests.size(), 3); // HEAD, GET, GET
        QVERIFY(requests.at(1).range.isEmpty());
        const QByteArray range = requests.at(2).range;
        QVERIFY2(range.startsWith("bytes=") && range.endsWith('-'), range.constData());
        const qint64 from = range.mid(6, range.size() - 7).toLongLong();
        QVERIFY(from > 0 && from <= resource.body.size() / 2);
        QCOMPARE(requests.at(2).ifRange, resource.entityTag);
        // The second answer: the rest, or the whole package again.
        QCOMPARE(requests.at(2).bodyBytesSent,
                 resumed ? resource.body.size() - from : qint64(resource.body.size()));
    }

    // A part that does not follow on from the bytes on disk (another first byte, another
    // whole size, another version) is never stored: the package is asked for whole again and
    // arrives byte for byte.
    void partThatDoesNotFollowOnStartsAgain_data()
    {
        QTest::addColumn<TestHttpServer::Resource>("resource");
        TestHttpServer::Resource half;
        half.body = pattern(40000, 'p');
        half.chunkSize = 1000;
        half.closeAfterBytes = 20000;
        half.troubledResponses = 1;
        TestHttpServer::Resource row = half;
        row.rangeShift = -100;
        QTest::newRow("starts 100 bytes early") << row;
        row = half;
        row.rangeShift = 100;
        QTest::newRow("starts 100 bytes late") << row;
        row = half;
        row.rangeWholeSize = 40100;
        QTest::newRow("another whole size") << row;
        row = half;
        row.rangeEntityTag = "\"second\"";
        QTest::newRow("another version") << row;
    }

    void partThatDoesNotFollowOnStartsAgain()
    {
        QFETCH(TestHttpServer::Resource, resource);
        http->setResource("/pkg.zip", resource);
        offer({{"pkg", link("/pkg.zip")}});
        start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QCOMPARE(events.last(), QStringLiteral("finished"));
        QCOMPARE(downloaded(0), resource.body);

        const QList<TestHttpServer::Request> requests = http->requests();
        QCOMPARE(requests.size(), 4); // HEAD, GET cut off, GET of the rest, GET of the whole
        QVERIFY(!requests.at(2).range.isEmpty());
        QVERIFY(requests.at(3).range.isEmpty());
        QCOMPARE(requests.at(3).bodyBytesSent, qint64(resource.body.size()));
    }

    // A part sent to a request for the whole package is refused; none of it is kept.
    void unrequestedPartFails()
    {
        TestHttpServer::Resource resource;
        resource.body = pattern(40000, 'u');
        resource.unaskedPartFrom = 100;
        http->setResource("/pkg.zip", resource);
        offer({{"pkg", link("/pkg.zip")}});
        expectFailure(QStringLiteral("The server sent a part of pkg that was not asked for."));
    }

    // A server that sends a byte now and then is never silent for long, yet the download
    // fails once less than the floor arrived in a window.
    void drippingPackageFails()
    {
        TestHttpServer::Resource drip;
        drip.body = pattern(4000, 'd');
        drip.chunkSize = 1;
        drip.chunkDelayMs = 100;
        http->setResource("/pkg.zip", drip);
        offer({{"pkg", link("/pkg.zip")}}, 5000);
        // Asked for again, it drips just the same.
        download->setRetryPauses({10});
        download->setRateFloor(1024, 1000);
        expectFailure(QStringLiteral("The download of pkg is too slow: less than 1024 bytes a "
                                     "second arrived in 1 seconds."),
                      true);
    }

    // The floor holds for every package: a fast first one does not carry a dripping second.
    void drippingSecondPackageFails()
    {
        http->setBody("/a.zip", pattern(200000, 'a'));
        TestHttpServer::Resource drip;
        drip.body = pattern(4000, 'd');
        drip.chunkSize = 1;
        drip.chunkDelayMs = 100;
        http->setResource("/b.zip", drip);
        offer({{"a", link("/a.zip")}, {"b", link("/b.zip")}}, 5000);
        download->setRetryPauses({10});
        download->setRateFloor(1024, 1000);
        start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QVERIFY(settled());
        QCOMPARE(errors(), QStringList{"error The download of b is too slow: less than 1024 "
                                       "bytes a second arrived in 1 seconds."});
    }

    void hostNotFound()
    {
        // A name too long for DNS is refused without a lookup.
        const QByteArray url = "http://" + QByteArray(70, 'h') + ".test/pkg.zip";
        offer({{"pkg", url}}, 500);
        expectFailure(QStringLiteral("Error while downloading pkg: Host"));
    }

    void fileCannotBeCreated()
    {
        http->setBody("/pkg.zip", pattern(4000, 'p'));
        offer({{"pkg", link("/pkg.zip")}}, 500);
        QVERIFY(QDir().mkpath(download->directory() + "package-1.zip"));
        expectFailure(QStringLiteral("Cannot create file "));
    }

    void noTemporaryDirectory()
    {
        http->setBody("/pkg.zip", pattern(4000, 'p'));
        offer({{"pkg", link("/pkg.zip")}}, 500, environment->path(QStringLiteral("gone")), "");
        expectFailure(
            QStringLiteral("There is no temporary directory to download the updates into."));
        QVERIFY(http->requests().isEmpty());
    }

    // A temporary location that someone else could change is not used: the packages go to the
    // user's private location.
    void unsafeTemporaryLocationIsNotUsed()
    {
        const QString shared = environment->path(QStringLiteral("shared"));
        QVERIFY(QDir().mkpath(shared));
        QVERIFY(QFile::setPermissions(shared, QFile::Permissions(0x7777)));
        http->setBody("/pkg.zip", "package");
        offer({{"pkg", link("/pkg.zip")}}, 30000, shared);
        QVERIFY2(download->directory().startsWith(environment->path("private") + "/wupdates"),
                 qPrintable(download->directory()));
        start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QCOMPARE(events.last(), QStringLiteral("finished"));
        QCOMPARE(downloaded(0), QByteArray("package"));
        QVERIFY(!QFileInfo::exists(shared + "/wupdates"));
    }

    void cancel_data()
    {
        QTest::addColumn<bool>("whileSizing");
        QTest::newRow("while sizing") << true;
        QTest::newRow("while downloading") << false;
    }

    void cancel()
    {
        QFETCH(bool, whileSizing);
        TestHttpServer::Resource slow;
        slow.body = pattern(20000, 's');
        slow.chunkSize = 1000;
        slow.chunkDelayMs = 50;
        slow.neverAnswer = whileSizing;
        http->setResource("/slow.zip", slow);
        http->setBody("/next.zip", "next");
        offer({{"slow", link("/slow.zip")}, {"next", link("/next.zip")}});
        start();
        if (whileSizing)
            QTRY_COMPARE(http->requests().size(), 1);
        else
            QTRY_VERIFY(
                !events.filter(QRegularExpression(QStringLiteral("^progress [1-9]"))).isEmpty());
        const qsizetype requestsBefore = http->requests().size();
        download->abort();
        QVERIFY(settled());

        QVERIFY(errors().isEmpty());
        QVERIFY(!events.contains(QStringLiteral("finished")));
        QCOMPARE(http->requests().size(), requestsBefore);
        // A package that began to arrive stays for a later run.
        const QStringList partial{"package-1.resume", "package-1.zip"};
        QCOMPARE(filesLeft(), whileSizing ? QStringList() : partial);
    }

    // The partial package that a run left (its transfer broke off too often, it was cancelled,
    // or the updater was killed) is checked and continued by the next run that is offered it:
    // one range request for the rest, progress from where it stood, the package byte for byte.
    void partialPackageOfAnEarlierRunGoesOn_data()
    {
        QTest::addColumn<QString>("howTheRunEnded");
        QTest::newRow("broke off") << "broke off";
        QTest::newRow("cancelled") << "cancelled";
        QTest::newRow("killed") << "killed";
    }

    void partialPackageOfAnEarlierRunGoesOn()
    {
        QFETCH(QString, howTheRunEnded);
        TestHttpServer::Resource resource;
        resource.body = pattern(40000, 'k');
        resource.chunkSize = 1000;
        resource.chunkDelayMs = 10;
        resource.closeAfterBytes = 20000;
        resource.servesRanges = false; // the cut comes at the same place every time
        http->setResource("/pkg.zip", resource);
        offer({{"pkg", link("/pkg.zip")}});
        start();
        const QString kept = environment->path(QStringLiteral("kept"));
        if (howTheRunEnded == QStringLiteral("broke off")) {
            QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        } else {
            QTRY_VERIFY(
                !events.filter(QRegularExpression(QStringLiteral("^progress [2-9]"))).isEmpty());
            // A kill leaves the directory as it stands at that moment.
            if (howTheRunEnded == QStringLiteral("killed"))
                QVERIFY(QProcess::execute("cp", {"-a", download->directory(), kept}) == 0);
            download->abort();
        }
        QVERIFY(settled());
        download.reset();
        if (howTheRunEnded == QStringLiteral("killed")) {
            const QString directory = environment->temporary() + "/wupdates";
            QVERIFY(QDir(directory).removeRecursively());
            QVERIFY(QProcess::execute("mv", {kept, directory}) == 0);
        }
        const QString partialFile = environment->temporary() + "/wupdates/package-1.zip";
        const qint64 partial = QFileInfo(partialFile).size();
        QVERIFY(partial > 0 && partial <= 20000);

        resource.closeAfterBytes = -1;
        resource.servesRanges = true;
        http->setResource("/pkg.zip", resource);
        const qsizetype requestsBefore = http->requests().size();
        events.clear();
        offer({{"pkg", link("/pkg.zip")}});
        start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QCOMPARE(events.last(), QStringLiteral("finished"));
        QCOMPARE(downloaded(0), resource.body);
        const QList<TestHttpServer::Request> requests = http->requests().mid(requestsBefore);
        QCOMPARE(requests.size(), 2); // HEAD, GET
        QCOMPARE(requests.at(1).range, "bytes=" + QByteArray::number(partial) + '-');
        QCOMPARE(requests.at(1).ifRange, resource.entityTag);
        QCOMPARE(requests.at(1).bodyBytesSent, resource.body.size() - partial);
        const QStringList progress = events.filter(QRegularExpression(QStringLiteral("^progress")));
        QCOMPARE(progress.first(), QStringLiteral("progress %1").arg(partial * 100 / 40000));
        QCOMPARE(filesLeft(), QStringList{"package-1.zip"});
    }

    // A partial package that is also another file of the user's (a hard link planted in its
    // place) is never written through: the package is fetched anew, the other file unchanged.
    void hardLinkedPartialPackageIsNotWrittenThrough()
    {
        TestHttpServer::Resource resource = leaveHalfAPackage('h');
        const QString partialFile = environment->temporary() + "/wupdates/package-1.zip";
        QVERIFY(QFileInfo::exists(environment->temporary() + "/wupdates/package-1.resume"));
        const QString victim = environment->path("documents/thesis.txt");
        const QByteArray victimBytes(20000, 'v');
        PackageSandbox::writeFile(victim, victimBytes);
        QVERIFY(QFile::remove(partialFile));
        QVERIFY(::link(QFile::encodeName(victim).constData(),
                       QFile::encodeName(partialFile).constData()) == 0);

        resource.closeAfterBytes = -1;
        resource.servesRanges = true;
        http->setResource("/pkg.zip", resource);
        offer({{"pkg", link("/pkg.zip")}});
        start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QCOMPARE(events.last(), QStringLiteral("finished"));
        QCOMPARE(downloaded(0), resource.body);
        QVERIFY(http->requests().last().range.isEmpty());
        QCOMPARE(PackageSandbox::readFile(victim), victimBytes);
    }

    // A partial package is continued only while the server has the same version of it; one that
    // this run is not offered goes.
    void partialPackageOfAnotherVersionStartsAgain()
    {
        http->setBody("/other.zip", "other");
        const TestHttpServer::Resource resource = leaveHalfAPackage('o');

        TestHttpServer::Resource newer;
        newer.body = pattern(30000, 'n');
        newer.entityTag = "\"second\"";
        http->setResource("/pkg.zip", newer);
        offer({{"pkg", link("/pkg.zip")}});
        start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QCOMPARE(events.last(), QStringLiteral("finished"));
        QCOMPARE(downloaded(0), newer.body);
        QCOMPARE(http->requests().last().ifRange, resource.entityTag);
        QCOMPARE(http->requests().last().bodyBytesSent, newer.body.size());
        QVERIFY(settled());
        download.reset();

        // Left again, and then not offered: it goes.
        http->setResource("/pkg.zip", resource);
        events.clear();
        offer({{"pkg", link("/pkg.zip")}});
        start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QVERIFY(settled());
        download.reset();
        events.clear();
        offer({{"other", link("/other.zip")}});
        start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QCOMPARE(downloaded(0), QByteArray("other"));
        QCOMPARE(filesLeft(), QStringList{"package-1.zip"});
    }

    // A package is never held in memory whole: the process's peak resident size grows by far
    // less than the package while it downloads (the network's buffers, a few MiB, may fill up
    // on a loaded machine while the writing waits for the processor).
    void largePackageStreamsToDisk()
    {
        const qint64 size = 48 * 1024 * 1024 + 12345;
        TestHttpServer::Resource resource;
        resource.bodyFile = writeSource(size, 'L');
        http->setResource("/large.zip", resource);
        offer({{"large", link("/large.zip")}});
        const qint64 residentBefore = ProcessMemory::residentKiB();
        QVERIFY(ProcessMemory::resetPeak());
        start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 60000);
        QCOMPARE(events.last(), QStringLiteral("finished"));
#ifndef __SANITIZE_ADDRESS__
        // AddressSanitizer keeps freed buffers in quarantine: the bound holds without it only.
        const qint64 growthKiB = ProcessMemory::peakResidentKiB() - residentBefore;
        QVERIFY2(growthKiB < size / 1024 / 2, qPrintable(QString::number(growthKiB)));
#else
        Q_UNUSED(residentBefore)
#endif

        QCOMPARE(downloaded(0), PackageSandbox::readFile(resource.bodyFile));
    }

private:
    // A body served from a file, so that the test server never holds it in memory whole.
    QString writeSource(qint64 size, char seed) const
    {
        const QString source = environment->path(QStringLiteral("source-%1.bin").arg(seed));
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(source));
        const QByteArray block = pattern(1024 * 1024, seed);
        for (qint64 written = 0; written < size; written += block.size())
            file.write(block.left(qMin<qint64>(block.size(), size - written)));
        return source;
    }
};

QTEST_GUILESS_MAIN(TestDownload)
#include "tst_download.moc"
