#include "app/UpdaterStartup.h"
#include "engine/WiroUpdaterEngine.h"
#include "package/InstallJournal.h"
#include "package/InstallationLock.h"
#include "package/InstallationRecovery.h"
#include "package/InstallationState.h"
#include "package/UpdateRecord.h"
#include "tests/support/MessageBoxAnswerer.h"
#include "tests/support/PackageSandbox.h"
#include "tests/support/TestArchive.h"
#include "tests/support/TestEnvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <sys/stat.h>

#include <csignal>
#include <memory>
#include <optional>

using Tree = QMap<QString, QString>;

namespace {

const QByteArray latestAnswer = ScriptedUpdateServer::answerDocument(
    "<request project='wiro' name='core' type='app'><latest/></request>"
    "<request project='wiro' name='emoticons' type='plugin'><latest/></request>");

} // namespace

// An installation that a crash, a full disk or a file that cannot be changed never leaves half
// done: the real program killed at every step of its journal and at random moments, a full file
// system, an immutable file, and the recovery at start.
class TestCrashSafety : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestEnvironment> environment;
    ScriptedUpdateServer *server = nullptr;
    TestHttpServer *http = nullptr;
    std::unique_ptr<MessageBoxAnswerer> answerer;
    QStringList mounted;
    QStringList immutable;

    QString path(const QString &relative) const { return environment->path(relative); }
    QString installDir() const { return path("install"); }
    QString pluginDir() const { return path("home/.Wiro/plugins"); }

    // An installation of version 1.0: the messenger, a library, a link to it, a file that the
    // core package removes, a directory it adds to; no plug-in directory yet.
    void makeInstallation(bool withUpdater = true)
    {
        const QString root = installDir();
        PackageSandbox::writeFile(root + "/wiro",
                                  "#!/bin/sh\necho \"<s><update><component project='wiro' "
                                  "name='core' type='app' version='1.0'/><component "
                                  "project='wiro' name='emoticons' type='plugin' "
                                  "version='1.0'/></update></s>\"\n");
        QFile::setPermissions(root + "/wiro", QFile::permissions(root + "/wiro") | QFile::ExeOwner |
                                                  QFile::ExeUser);
        PackageSandbox::writeFile(root + "/fix.sh", "echo fixed > \"$1/fixed\"\n");
        // The updater runs from the installation, beside the messenger and the fix-up script.
        if (withUpdater)
            QVERIFY(QFile::copy(QStringLiteral(WIRO_UPDATER_BINARY), root + "/wiro-updater"));
        PackageSandbox::writeFile(root + "/lib/libcore.so.1", "core 1.0");
        PackageSandbox::writeFile(root + "/lib/libold.so", "old library");
        PackageSandbox::writeFile(root + "/share/readme", "read me 1.0");
        QVERIFY(QFile::link("libcore.so.1", root + "/lib/libcore.so"));
    }

    // The core replaces a library and the link to it, removes one, adds files in new
    // directories; the plug-in package makes the plug-in directory.
    void offerPackages()
    {
        const auto core = PackageSandbox::update("core", "app", "http://127.0.0.1/core.zip");
        auto element = &PackageSandbox::fileElement;
        {
            TestArchive writer(path("core.zip"));
            writer.addFile("core.xml", PackageSandbox::manifest(
                                           *core, element("lib", "libcore.so.1", "add") +
                                                      element("lib", "libcore.so", "add") +
                                                      element("lib", "libold.so", "remove") +
                                                      element("share", "readme", "add") +
                                                      element("share/new/deep", "a.dat", "add") +
                                                      element("share/new", "b.dat", "add")));
            writer.addFile("lib/libcore.so.1", "core 2.0");
            writer.addFile("lib/libcore.so", "core 2.0 under the link's name");
            writer.addFile("share/readme", "read me 2.0");
            writer.addFile("share/new/deep/a.dat", QByteArray(100 * 1024, 'a'));
            writer.addFile("share/new/b.dat", "b");
            QVERIFY(writer.close());
        }
        const auto emoticons =
            PackageSandbox::update("emoticons", "plugin", "http://127.0.0.1/emoticons.zip");
        {
            TestArchive writer(path("emoticons.zip"));
            writer.addFile(
                "emoticons.xml",
                PackageSandbox::manifest(*emoticons, element("icons", "smile.png", "add") +
                                                         element("", "emoticons.cfg", "add")));
            writer.addFile("icons/smile.png", "a smile");
            writer.addFile("emoticons.cfg", "set=default");
            QVERIFY(writer.close());
        }
        http->setBody("/core.zip", PackageSandbox::readFile(path("core.zip")));
        http->setBody("/emoticons.zip", PackageSandbox::readFile(path("emoticons.zip")));
        server->setAnswer(ScriptedUpdateServer::answerDocument(
            "<request project='wiro' name='core' type='app'><version>2.0</version>"
            "<link>http://127.0.0.1/core.zip</link></request>"
            "<request project='wiro' name='emoticons' type='plugin'><version>1.1</version>"
            "<link>http://127.0.0.1/emoticons.zip</link></request>"));
    }

    struct State
    {
        Tree installation;
        Tree plugins;
        bool operator==(const State &other) const
        {
            return installation == other.installation && plugins == other.plugins;
        }
    };

    State state() const
    {
        State now{PackageSandbox::fullSnapshot(installDir()),
                  PackageSandbox::fullSnapshot(pluginDir())};
        now.installation.remove(QStringLiteral("fixed"));
        return now;
    }

    // The quiet updater of the installation, started as the messenger starts it; it dies at the
    // journal's step killAtStep, or stops before the package stopBeforePackage, when not 0.
    QProcess *startUpdater(int killAtStep, int stopBeforePackage = 0)
    {
        auto *updater = new QProcess(this);
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        variables.insert("WIRO_TEST_KILL_AT_STEP", QString::number(killAtStep));
        variables.insert("WIRO_TEST_STOP_BEFORE_PACKAGE", QString::number(stopBeforePackage));
        variables.insert("QT_QPA_PLATFORM", "offscreen");
        // The run says on standard error when its summary is on the screen.
        variables.insert("WIRO_UPDATER_TIMINGS", "1");
        updater->setProcessEnvironment(variables);
        updater->start(installDir() + "/wiro-updater", {"-root", installDir(), "-q"});
        return updater;
    }

    static bool isStopped(const QProcess &process)
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(process.processId()));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray fields = stat.readAll();
        return fields.mid(fields.lastIndexOf(')') + 2, 1) == "T";
    }

    // The start-up of the updater in this process, on the installation, as the messenger
    // starts it; the server offers nothing. Its exit status.
    int startInProcess(const QStringList &extraArguments = {})
    {
        server->setAnswer(latestAnswer);
        UpdaterStartup startup;
        startup.setApplicationDir(installDir());
        startup.setCommandLine(QStringList{"wiro-updater", "-root", installDir()} + extraArguments);
        startup.setNetworkWait(5000);
        return startup.run();
    }

    QStringList boxTexts() const
    {
        QStringList texts;
        for (const MessageBoxAnswerer::Box &box : answerer->boxes())
            texts << box.text;
        return texts;
    }

    // Runs the quiet updater until it dies at the step or (when the run gets past it) until
    // the run is complete and its journal gone; then kills it there. True when it died by
    // its own hand at the step; summaryShown tells whether its summary was on the screen by
    // then.
    bool runKilledAt(int killAtStep, int killAfterMs = -1, bool *summaryShown = nullptr)
    {
        std::unique_ptr<QProcess> updater(startUpdater(killAtStep));
        if (killAfterMs >= 0)
            QTimer::singleShot(killAfterMs, updater.get(), &QProcess::kill);
        const bool ended = QTest::qWaitFor(
            [&] {
                return updater->state() == QProcess::NotRunning ||
                       (state() == newState && !QFileInfo::exists(journal()));
            },
            30000);
        const bool diedAtStep = updater->state() == QProcess::NotRunning;
        updater->kill();
        updater->waitForFinished(10000);
        const QByteArray errors = updater->readAllStandardError();
        if (summaryShown)
            *summaryShown = errors.contains("timings: summary");
        return ended && diedAtStep && updater->exitStatus() == QProcess::CrashExit;
    }

    // Starts the updater again, as after the crash: the server offers nothing now.
    bool restart()
    {
        server->setAnswer(latestAnswer);
        std::unique_ptr<QProcess> updater(startUpdater(0));
        return updater->waitForFinished(30000) && updater->exitStatus() == QProcess::NormalExit &&
               updater->exitCode() == 0;
    }

    QString journal() const { return InstallationState::journalPath(installDir()); }

    // The engine's check, download and installation in this process; a failed package is
    // taken back. Whether the installation succeeded; failure receives what failed.
    bool installTakingBackOnFailure(InstallationRun::Failure &failure)
    {
        WiroUpdaterEngine engine;
        engine.setApplicationDir(installDir());
        engine.setCommandLine({"wiro-updater", "-root", installDir()});
        bool downloaded = false;
        connect(&engine, &WiroUpdaterEngine::downloadFinished, this, [&] { downloaded = true; });
        if (!engine.checkUpdates())
            return false;
        engine.beginDownload();
        if (!QTest::qWaitFor([&] { return downloaded; }, 30000))
            return false;
        if (engine.installUpdates() == InstallationRun::Outcome::Installed) {
            engine.tidyUp();
            return true;
        }
        failure = engine.installFailure();
        engine.rollBackUpdates();
        return false;
    }

    bool mountSmallFileSystem(const QString &where, const QByteArray &size)
    {
        QDir().mkpath(where);
        if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", where}) != 0)
            return false;
        mounted << where;
        return true;
    }

    State oldState;
    State newState;

private slots:
    void init()
    {
        environment = std::make_unique<TestEnvironment>();
        server = &environment->server();
        http = &environment->http();
        answerer = std::make_unique<MessageBoxAnswerer>();
    }

    void cleanup()
    {
        for (const QString &file : std::as_const(immutable))
            QProcess::execute("chattr", {"-i", file});
        immutable.clear();
        for (const QString &where : std::as_const(mounted))
            QProcess::execute("umount", {where});
        mounted.clear();
        answerer.reset();
        environment.reset();
    }

    // Killed at every boundary of the journal's steps, and at random moments: started again,
    // the installation is exactly the old one or exactly the new one, with nothing left over.
    void killedAnywhereLeavesOldOrNew()
    {
        makeInstallation();
        offerPackages();
        oldState = state();
        // The new state, from a run that nothing interrupts.
        QTemporaryDir pristine;
        QVERIFY(QProcess::execute("cp", {"-a", installDir(), pristine.filePath("install")}) == 0);
        newState = State{};
        {
            std::unique_ptr<QProcess> updater(startUpdater(0));
            QVERIFY(QTest::qWaitFor(
                [&] {
                    return QFileInfo::exists(installDir() + "/fixed") &&
                           !QFileInfo::exists(journal());
                },
                30000));
            updater->kill();
            updater->waitForFinished(10000);
            newState = state();
        }
        QVERIFY(newState.installation != oldState.installation);
        QCOMPARE(PackageSandbox::readFile(installDir() + "/lib/libcore.so"),
                 "core 2.0 under the link's name");

        auto reset = [&] {
            QDir(installDir()).removeRecursively();
            QDir(path("home/.Wiro")).removeRecursively();
            QDir(path("data")).removeRecursively();
            QProcess::execute("cp", {"-a", pristine.filePath("install"), installDir()});
            offerPackages();
        };
        int killPoints = 0;
        int endedOld = 0;
        int endedNew = 0;
        int tidyUpsCutShort = 0;
        for (int step = 1;; ++step) {
            reset();
            bool summaryShown = false;
            const bool died = runKilledAt(step, -1, &summaryShown);
            // Killed while it tidied up after its summary: the journal is still there, and the
            // next start finishes the tidy-up.
            const bool tidyUpCutShort = died && summaryShown;
            if (tidyUpCutShort) {
                ++tidyUpsCutShort;
                QVERIFY(QFileInfo::exists(journal()));
            }
            QVERIFY(restart());
            const State after = state();
            QVERIFY2(after == oldState || after == newState,
                     qPrintable(QStringLiteral("a mix after a kill at step %1").arg(step)));
            QVERIFY(!tidyUpCutShort || after == newState);
            QVERIFY(!QFileInfo::exists(journal()));
            (after == oldState ? endedOld : endedNew) += 1;
            if (!died)
                break;
            ++killPoints;
        }
        QVERIFY(killPoints >= 20);
        QVERIFY(endedOld > 0 && endedNew > 0);
        QVERIFY(tidyUpsCutShort > 0);

        QRandomGenerator random(2026);
        for (int round = 0; round < 8; ++round) {
            reset();
            runKilledAt(0, random.bounded(50, 1500));
            QVERIFY(restart());
            const State after = state();
            QVERIFY2(after == oldState || after == newState,
                     qPrintable(QStringLiteral("a mix after random kill %1").arg(round)));
        }
        qInfo("%d kill points at journal steps: %d ended in the old state, %d in the new; %d "
              "cut the tidy-up after the summary short",
              killPoints, endedOld, endedNew, tidyUpsCutShort);
    }

    // On a full file system, a failed package is taken back exactly, without space: the
    // rollback box never appears, as nothing failed to come back.
    void fullDiskLeavesTheFormerInstallation()
    {
        if (!mountSmallFileSystem(installDir(), "512k"))
            QSKIP("mounting a small file system needs root");
        makeInstallation(false);
        offerPackages();
        // The core fits; the plug-in package is too large for the file system of its own.
        QVERIFY(mountSmallFileSystem(pluginDir(), "256k"));
        TestArchive writer(path("emoticons.zip"));
        const auto emoticons = PackageSandbox::update("emoticons", "plugin");
        writer.addFile("emoticons.xml",
                       PackageSandbox::manifest(*emoticons,
                                                PackageSandbox::fileElement("", "big.bin", "add")));
        QByteArray big(600 * 1024, Qt::Uninitialized);
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(big.data()), big.size() / 4);
        writer.addFile("big.bin", big, TestArchive::Method::Stored);
        QVERIFY(writer.close());
        http->setBody("/emoticons.zip", PackageSandbox::readFile(path("emoticons.zip")));
        const State before = state();

        InstallationRun::Failure failure;
        QVERIFY(!installTakingBackOnFailure(failure));
        QCOMPARE(failure.packageName, QStringLiteral("emoticons"));
        QCOMPARE(failure.message, QStringLiteral("Cannot read file from archive!"));
        QCOMPARE(state(), before);
        QVERIFY(!QFileInfo::exists(journal()));
    }

    // A file that the package removes but that cannot be removed fails the package, which is
    // taken back; the fix-up script does not run.
    void fileThatCannotBeRemovedFailsThePackage()
    {
        makeInstallation();
        offerPackages();
        if (QProcess::execute("chattr", {"+i", installDir() + "/lib/libold.so"}) != 0)
            QSKIP("making a file immutable needs root and a file system that supports it");
        immutable << installDir() + "/lib/libold.so";
        const State before = state();

        InstallationRun::Failure failure;
        QVERIFY(!installTakingBackOnFailure(failure));
        QVERIFY2(
            failure.message.startsWith("Cannot back up file " + installDir() + "/lib/libold.so"),
            qPrintable(failure.message));
        QCOMPARE(state(), before);
        QVERIFY(!QFileInfo::exists(installDir() + "/fixed"));
    }

    // An interrupted run found at start is taken back before anything else, with a box, or a
    // line on standard error in quiet mode.
    void recoveryAtStart_data()
    {
        QTest::addColumn<bool>("quiet");
        QTest::newRow("with the box") << false;
        QTest::newRow("quiet") << true;
    }

    void recoveryAtStart()
    {
        QFETCH(bool, quiet);
        makeInstallation();
        const State before = state();
        interruptARun();
        QVERIFY(!(state() == before));

        server->setAnswer(latestAnswer);
        UpdaterStartup startup;
        startup.setApplicationDir(installDir());
        startup.setCommandLine(quiet ? QStringList{"wiro-updater", "-root", installDir(), "-q"}
                                     : QStringList{"wiro-updater", "-root", installDir()});
        QCOMPARE(startup.run(), 0);
        QCOMPARE(state(), before);
        QVERIFY(!QFileInfo::exists(journal()));
        QStringList texts;
        for (const MessageBoxAnswerer::Box &box : answerer->boxes())
            texts << box.title + ": " + box.text;
        const QStringList expected{"Aktualizuj: Przerwana aktualizacja została wycofana.",
                                   "Aktualizuj: Brak nowych aktualizacji."};
        QCOMPARE(texts, quiet ? QStringList() : expected);
    }

    // A journal that cannot be understood, or one whose backup is gone: reported, and nothing
    // is changed; the updater goes no further.
    void unrecoverableJournalIsReported_data()
    {
        QTest::addColumn<bool>("damaged");
        QTest::addColumn<QString>("problem");
        QTest::newRow("damaged journal") << true << "cannot be understood";
        QTest::newRow("backup missing") << false << "/lib/libold.so is missing";
    }

    void unrecoverableJournalIsReported()
    {
        QFETCH(bool, damaged);
        QFETCH(QString, problem);
        makeInstallation();
        interruptARun();
        if (damaged) {
            QFile file(journal());
            QVERIFY(file.open(QIODevice::Append));
            file.write("aside 7 nothing\n");
        } else {
            QVERIFY(QFile::remove(PackageSandbox::stagingArea(installDir()) + "/backups/0"));
        }
        const State interrupted = state();
        const QByteArray record = PackageSandbox::readFile(journal());

        UpdaterStartup startup;
        startup.setApplicationDir(installDir());
        startup.setCommandLine({"wiro-updater", "-root", installDir()});
        QCOMPARE(startup.run(), 1);
        QCOMPARE(answerer->boxes().size(), 1);
        QVERIFY2(answerer->boxes().first().text.contains(problem),
                 qPrintable(answerer->boxes().first().text));
        QCOMPARE(state(), interrupted);
        QCOMPARE(PackageSandbox::readFile(journal()), record);
        QVERIFY(server->received().isEmpty());
    }

    // A record that names a path outside its root is never obeyed: whatever a damaged or
    // forged journal says, recovery changes nothing outside the installation.
    void recordLeavingItsRootIsRefused_data()
    {
        QTest::addColumn<QByteArray>("record"); // <dev> <ino>: the identity of outside/victim
        QTest::newRow("moved aside") << QByteArray("aside 0 ../outside/restored 0");
        QTest::newRow("directory made") << QByteArray("mkdir 0 ../outside/made");
        QTest::newRow("file placed") << QByteArray("place 0 ../outside/victim <dev> <ino>");
        QTest::newRow("deeper") << QByteArray("place 0 lib/../../outside/victim <dev> <ino>");
    }

    void recordLeavingItsRootIsRefused()
    {
        QFETCH(QByteArray, record);
        makeInstallation(false);
        const QString staging = installDir() + "/.wiro-update-staging-test";
        PackageSandbox::writeFile(staging + "/backups/0", "a backup");
        PackageSandbox::writeFile(path("outside/victim"), "not the updater's");
        QVERIFY(QDir().mkpath(path("outside/made")));
        struct stat victim
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(path("outside/victim")).constData(), &victim), 0);
        record.replace("<dev>", QByteArray::number(quint64(victim.st_dev)));
        record.replace("<ino>", QByteArray::number(quint64(victim.st_ino)));
        PackageSandbox::writeFile(
            journal(), "wiro-install-journal 1\nroot 0 " + QUrl::toPercentEncoding(installDir()) +
                           ' ' + QUrl::toPercentEncoding(staging) + '\n' + record + '\n');
        const Tree outside = PackageSandbox::fullSnapshot(path("outside"));
        const State interrupted = state();

        InstallationLock lock;
        QVERIFY(lock.lock(installDir()));
        InstallationRecovery recovery(lock);
        QVERIFY(!recovery.recover({installDir()}, QString()));
        QCOMPARE(recovery.reports().size(), 1);
        QVERIFY2(recovery.reports().first().problem.contains("cannot be understood"),
                 qPrintable(recovery.reports().first().problem));
        QCOMPARE(PackageSandbox::fullSnapshot(path("outside")), outside);
        QCOMPARE(state(), interrupted);
        QVERIFY(QFileInfo::exists(journal()));
    }

    // The updater killed while a package downloads leaves what arrived, with its record; the
    // next start asks only for the rest, checks the whole, and installs it.
    void downloadKilledHalfWayGoesOnAtTheNextStart()
    {
        makeInstallation();
        offerPackages();
        TestHttpServer::Resource core;
        core.body = PackageSandbox::readFile(path("core.zip"));
        core.chunkSize = 64;
        core.chunkDelayMs = 100;
        http->setResource("/core.zip", core);
        {
            std::unique_ptr<QProcess> updater(startUpdater(0));
            QVERIFY(QTest::qWaitFor([&] { return http->bodyBytesSent() >= core.body.size() / 4; },
                                    30000));
            updater->kill();
            QVERIFY(updater->waitForFinished(10000));
        }
        const QString partial = path("tmp/wupdates/package-1.zip");
        const qint64 arrived = QFileInfo(partial).size();
        QVERIFY2(arrived > 0 && arrived < core.body.size(), qPrintable(QString::number(arrived)));
        QVERIFY(QFileInfo::exists(path("tmp/wupdates/package-1.resume")));

        core.chunkDelayMs = 0;
        http->setResource("/core.zip", core);
        std::unique_ptr<QProcess> updater(startUpdater(0));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return QFileInfo::exists(installDir() + "/fixed") && !QFileInfo::exists(journal());
            },
            30000));
        updater->kill();
        updater->waitForFinished(10000);
        QCOMPARE(PackageSandbox::readFile(installDir() + "/lib/libcore.so.1"), "core 2.0");
        QCOMPARE(PackageSandbox::readFile(installDir() + "/share/new/deep/a.dat"),
                 QByteArray(100 * 1024, 'a'));
        QList<TestHttpServer::Request> coreRequests;
        for (const TestHttpServer::Request &request : http->requests()) {
            if (request.method == "GET" && request.target == "/core.zip")
                coreRequests << request;
        }
        QCOMPARE(coreRequests.size(), 2);
        QVERIFY(coreRequests.first().range.isEmpty());
        QCOMPARE(coreRequests.last().range, "bytes=" + QByteArray::number(arrived) + '-');
    }

    // A second start while a run is half-way (stopped between its two packages, as a debugger
    // or a busy machine would stop it) waits, then ends and changes nothing; the first run
    // then ends with both packages installed.
    void secondStartWhileARunIsHalfWay()
    {
        makeInstallation();
        offerPackages();
        const State before = state();
        std::unique_ptr<QProcess> first(startUpdater(0, 2));
        QVERIFY(QTest::qWaitFor([&] { return isStopped(*first); }, 30000));
        const State halfWay = state();
        QVERIFY(!(halfWay == before));
        QCOMPARE(halfWay.plugins, before.plugins);
        QVERIFY(QFileInfo::exists(journal()));
        const QByteArray record = PackageSandbox::readFile(journal());

        QProcess second;
        second.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        variables.insert("QT_QPA_PLATFORM", "offscreen");
        second.setProcessEnvironment(variables);
        second.start(installDir() + "/wiro-updater", {"-root", installDir(), "-q"});
        QVERIFY(second.waitForFinished(30000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(second.readAll().contains("Trwa inna aktualizacja " + installDir().toUtf8()),
                 "no word of the other run");
        QCOMPARE(state(), halfWay);
        QCOMPARE(PackageSandbox::readFile(journal()), record);

        ::kill(static_cast<pid_t>(first->processId()), SIGCONT);
        QVERIFY(QTest::qWaitFor(
            [&] {
                return QFileInfo::exists(installDir() + "/fixed") && !QFileInfo::exists(journal());
            },
            30000));
        first->kill();
        first->waitForFinished(10000);
        QCOMPARE(PackageSandbox::readFile(installDir() + "/lib/libcore.so.1"), "core 2.0");
        QCOMPARE(PackageSandbox::readFile(pluginDir() + "/icons/smile.png"), "a smile");
    }

    // The plug-in directory is every installation's: while another run holds it, a start
    // without "-root", or for another messenger's installation, ends at once with the word
    // that another update is running, and changes and asks nothing.
    void startWhileThePluginDirectoryIsHeld_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no -root") << QStringList();
        QTest::newRow("another -root") << QStringList{"-root", "<other>"};
    }

    void startWhileThePluginDirectoryIsHeld()
    {
        QFETCH(QStringList, arguments);
        makeInstallation(false);
        // A run that got past the lock would ask, and end at the answer.
        server->setAnswer(latestAnswer);
        const QString other = path("other");
        PackageSandbox::writeFile(other + "/wiro", "#!/bin/sh\n");
        arguments.replaceInStrings("<other>", other);
        QVERIFY(QDir().mkpath(pluginDir() + "/.wiro-updater"));
        const State before = state();
        const Tree otherBefore = PackageSandbox::fullSnapshot(other);

        // Another run's lock, as flock(1) takes it.
        QProcess holder;
        holder.start("flock", {pluginDir() + "/.wiro-updater/lock", "-c", "echo held; sleep 30"});
        QVERIFY(holder.waitForReadyRead(10000));
        QCOMPARE(holder.readAll(), "held\n");

        UpdaterStartup startup;
        startup.setApplicationDir(installDir());
        startup.setCommandLine(QStringList{"wiro-updater"} + arguments);
        startup.setNetworkWait(5000);
        startup.setLockWait(200);
        const int status = startup.run();
        holder.kill();
        holder.waitForFinished(10000);

        QCOMPARE(status, 0);
        QCOMPARE(boxTexts(), QStringList{"Trwa inna aktualizacja " + QDir::cleanPath(pluginDir()) +
                                         ". Spróbuj ponownie, gdy się zakończy."});
        QVERIFY(server->received().isEmpty());
        QCOMPARE(state(), before);
        QCOMPARE(PackageSandbox::fullSnapshot(other), otherBefore);
    }

    // State is never kept where a link leads: a state directory or a lock that someone made a
    // link (to a directory of theirs, to a file to be created) ends the start at once, with a
    // box that says what to remove, and nothing is made or written where the link leads.
    void linkedStateIsRefused_data()
    {
        QTest::addColumn<QString>("linked");
        QTest::newRow("state directory") << ".wiro-updater";
        QTest::newRow("lock") << ".wiro-updater/lock";
    }

    void linkedStateIsRefused()
    {
        QFETCH(QString, linked);
        makeInstallation(false);
        server->setAnswer(latestAnswer);
        const QString elsewhere = path("elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QDir().mkpath(installDir() + "/.wiro-updater"));
        if (linked == ".wiro-updater")
            QVERIFY(QDir(installDir() + "/.wiro-updater").removeRecursively());
        QVERIFY(QFile::link(linked == ".wiro-updater" ? elsewhere : elsewhere + "/created",
                            installDir() + u'/' + linked));
        const State before = state();

        QCOMPARE(startInProcess(), 0);
        QCOMPARE(boxTexts().size(), 1);
        QVERIFY2(boxTexts().first().startsWith("Katalog stanu instalacji " +
                                               QDir::cleanPath(installDir())),
                 qPrintable(boxTexts().first()));
        QVERIFY(server->received().isEmpty());
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
        QCOMPARE(state(), before);
    }

    // A placed file is known by its inode on the root's file system as it is now: a device
    // number that changed since the crash (another loop device, a volume manager, a start of
    // the system) does not keep it from being taken back.
    void deviceNumberChangedSinceTheCrash()
    {
        makeInstallation(false);
        const State before = state();
        interruptARun();
        QByteArray text = PackageSandbox::readFile(journal());
        const QRegularExpression place(QStringLiteral("place 0 (\\S+) (\\d+) (\\d+)"));
        const QRegularExpressionMatch found = place.match(QString::fromUtf8(text));
        QVERIFY(found.hasMatch());
        text.replace(found.captured(0).toUtf8(),
                     "place 0 " + found.captured(1).toUtf8() + ' ' +
                         QByteArray::number(found.captured(2).toULongLong() + 1) + ' ' +
                         found.captured(3).toUtf8());
        PackageSandbox::writeFile(journal(), text);

        QCOMPARE(startInProcess({"-q"}), 0);
        QCOMPARE(state(), before);
        QVERIFY(!QFileInfo::exists(journal()));
    }

    // The journal is with the installation: a start with another user's locations finds it
    // and takes the run back before anything else. A journal that an earlier version left in
    // a user's data location is recovered too, but never over files changed since.
    void journalOfAnotherDataLocation_data()
    {
        QTest::addColumn<bool>("earlierVersion");
        QTest::newRow("in the installation") << false;
        QTest::newRow("in a data location, after another run") << true;
    }

    void journalOfAnotherDataLocation()
    {
        QFETCH(bool, earlierVersion);
        makeInstallation(false);
        const State before = state();
        const QString otherData = path("other-data");
        const QString legacyJournal = InstallationState::legacyJournalPath(otherData);
        interruptARun(earlierVersion ? legacyJournal : journal());
        if (!earlierVersion) {
            QCOMPARE(startInProcess({"-q"}), 0);
            QCOMPARE(state(), before);
            QVERIFY(!QFileInfo::exists(journal()));
            return;
        }
        // Another run, from another data location, installed a new libold.so since.
        PackageSandbox::writeFile(installDir() + "/lib/libold.so", "installed by another run");
        const State changed = state();
        const QByteArray record = PackageSandbox::readFile(legacyJournal);
        environment->set("XDG_DATA_HOME", QFile::encodeName(otherData));
        QCOMPARE(startInProcess(), 1);
        QCOMPARE(state(), changed);
        QCOMPARE(PackageSandbox::readFile(legacyJournal), record);
        QCOMPARE(boxTexts().size(), 1);
        QVERIFY2(boxTexts().first().contains("/lib/libold.so was changed after the interrupted "
                                             "update"),
                 qPrintable(boxTexts().first()));
    }

    // A journal cut off within its first line (created, and the crash came before its header
    // reached the disk) records nothing done: it is removed without a word.
    void journalCutOffInItsFirstLine_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("part of the header") << QByteArray("wiro-install-jou");
        QTest::newRow("header without its line end") << QByteArray("wiro-install-journal 2");
    }

    void journalCutOffInItsFirstLine()
    {
        QFETCH(QByteArray, content);
        makeInstallation(false);
        const State before = state();
        PackageSandbox::writeFile(journal(), content);
        QCOMPARE(startInProcess(), 0);
        QCOMPARE(state(), before);
        QVERIFY(!QFileInfo::exists(journal()));
        QCOMPARE(boxTexts(), QStringList{"Brak nowych aktualizacji."});
    }

    // A journal naming a root that is gone (an installation moved or deleted since) is
    // reported once and set aside; what it names elsewhere is taken back, and the updater goes
    // on, now and at every later start.
    void journalNamingARootThatIsGone()
    {
        makeInstallation(false);
        const State before = state();
        {
            InstallJournal journal(this->journal());
            const int root = journal.root(installDir());
            const int gone = journal.root(path("elsewhere"));
            QVERIFY(root >= 0 && gone >= 0);
            PackageSandbox::writeFile(path("elsewhere/file"), "to be moved aside");
            InstallJournal::Step failed;
            QVERIFY(journal.carryOut(
                {InstallJournal::Step{
                     InstallJournal::Step::MoveAside, root, "lib/libold.so", {}, 0, 0},
                 InstallJournal::Step{InstallJournal::Step::MoveAside, gone, "file", {}, 0, 0}},
                failed));
        }
        QVERIFY(QDir(path("elsewhere")).removeRecursively());

        QCOMPARE(startInProcess(), 0);
        QCOMPARE(state(), before);
        const QString setAside =
            QStringLiteral("Przerwana aktualizacja dotyczyła %1, którego już nie ma. Jej zapis "
                           "odłożono do %2.")
                .arg(path("elsewhere"), journal() + ".set-aside-1");
        QCOMPARE(boxTexts(), (QStringList{setAside, "Przerwana aktualizacja została wycofana.",
                                          "Brak nowych aktualizacji."}));
        QVERIFY(!QFileInfo::exists(journal()));
        QVERIFY(QFileInfo::exists(journal() + ".set-aside-1"));

        answerer->clear();
        QCOMPARE(startInProcess(), 0);
        QCOMPARE(boxTexts(), QStringList{"Brak nowych aktualizacji."});
    }

    // A run that died after its commit is completed at the next start: its record of
    // installed updates is written and its fix-up script runs.
    void committedRunIsCompleted()
    {
        makeInstallation(false);
        InstallJournal::Completion completion;
        completion.records.append({0, "wiro\ncore\napp", 1765500000});
        completion.fixUpDirectory = installDir();
        interruptARun(journal(), completion);

        QCOMPARE(startInProcess({"-q"}), 0);
        QVERIFY(!QFileInfo::exists(journal()));
        QCOMPARE(PackageSandbox::readFile(installDir() + "/added/new.dat"), "new");
        QVERIFY(!QFileInfo::exists(installDir() + "/lib/libold.so"));
        QCOMPARE(PackageSandbox::readFile(installDir() + "/fixed"), "fixed\n");
        UpdateRecord record;
        QVERIFY(record.read(InstallationState::recordPath(installDir())));
        QCOMPARE(record.timestamps().value("wiro\ncore\napp"), 1765500000u);
        QCOMPARE(PackageSandbox::stagingArea(installDir()), QString());
    }

    // Completing a run runs the installation's own fix-up script, never one in a directory
    // that the journal names: a journal that someone else wrote runs nothing of theirs.
    void completionRunsTheInstallationsOwnFixUp()
    {
        makeInstallation(false);
        PackageSandbox::writeFile(path("elsewhere/fix.sh"), "echo planted > \"$1/planted\"\n");
        InstallJournal::Completion completion;
        completion.fixUpDirectory = path("elsewhere");
        interruptARun(journal(), completion);

        QCOMPARE(startInProcess({"-q"}), 0);
        QVERIFY(!QFileInfo::exists(journal()));
        QCOMPARE(PackageSandbox::readFile(installDir() + "/fixed"), "fixed\n");
        QVERIFY(!QFileInfo::exists(path("elsewhere/planted")));
        QVERIFY(!QFileInfo::exists(installDir() + "/planted"));
    }

    // A run that finds another run's journal installs nothing and leaves that journal alone.
    void anotherRunsJournalIsNeverRemoved()
    {
        makeInstallation(false);
        PackageSandbox::writeFile(journal(), "wiro-install-journal 1\n");
        InstallJournal run(journal());
        QCOMPARE(run.root(installDir()), -1);
        QVERIFY2(run.errorString().contains("not taken back"), qPrintable(run.errorString()));
        run.finish();
        QCOMPARE(PackageSandbox::readFile(journal()), "wiro-install-journal 1\n");
        QCOMPARE(PackageSandbox::stagingArea(installDir()), QString());
    }

private:
    // The steps of a run as a crash leaves them: libold.so moved aside, a directory made and
    // a new file put in it, the journal never finished.
    // With a completion, the run is committed too, and dies before it is completed.
    void interruptARun(const QString &journalPath = QString(),
                       const std::optional<InstallJournal::Completion> &completion = {})
    {
        InstallJournal journal(journalPath.isEmpty() ? this->journal() : journalPath);
        const int root = journal.root(installDir());
        QVERIFY2(root >= 0, qPrintable(journal.errorString()));
        const QString staged = journal.newStagingDirectory(root) + "new.dat";
        PackageSandbox::writeFile(staged, "new");
        struct stat status
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(staged).constData(), &status), 0);
        InstallJournal::Step aside{
            InstallJournal::Step::MoveAside, root, "lib/libold.so", {}, 0, 0};
        InstallJournal::Step directory{
            InstallJournal::Step::MakeDirectory, root, "added", {}, 0, 0};
        InstallJournal::Step place{InstallJournal::Step::Place,
                                   root,
                                   "added/new.dat",
                                   staged,
                                   status.st_dev,
                                   status.st_ino};
        InstallJournal::Step failed;
        QVERIFY(journal.carryOut({aside, directory, place}, failed));
        if (completion)
            QCOMPARE(journal.commit(*completion), InstallJournal::Commit::Committed);
    }
};

QTEST_MAIN(TestCrashSafety)
#include "tst_crashsafety.moc"
