/*
 * Runs UpdaterStartup in-process against a scripted update server and a loopback HTTP server, and
 * checks per scenario which windows appear, which message boxes are raised, what the summary says,
 * which HTTP requests were made and how the installation ends up. Before each test, init builds a
 * fresh installation that reports core at version 1.0, together with the environment that holds
 * both servers, the window robot and the message-box answerer; cleanup drops them again. Each test
 * first offers the package and queues the robot's clicks and the box answers. It then calls
 * runUpdater, whose event loop plays the queued actions, and only afterwards checks what was
 * recorded.
 */
#include "app/UpdaterStartup.h"
#include "tests/support/MessageBoxAnswerer.h"
#include "tests/support/PackageSandbox.h"
#include "tests/support/TestArchive.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestInstallation.h"
#include "tests/support/WindowRobot.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSet>
#include <QTest>
#include <QTimer>

#include <memory>

using Tree = QMap<QString, QString>;

namespace {

// These are the object names of the four top-level windows. The robot recognises a window by them
// and records them in the order it sees the windows.
const QString changelogWindow = QStringLiteral("Updater_Changelog_MainWindow");
const QString downloadWindow = QStringLiteral("Updater_Download_MainWindow");
const QString installWindow = QStringLiteral("Updater_Install_MainWindow");
const QString summaryWindow = QStringLiteral("Updater_Summary_MainWindow");

} // namespace

// The whole program in-process: the update check against a loopback update server, the windows
// from the changelog to the summary, the download from a loopback HTTP server, the installation
// into a temporary messenger installation.
class TestWholeRun : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestInstallation> installation;
    std::unique_ptr<TestEnvironment> environment;
    // Both point at servers reached through environment, so init takes them again each time
    // environment is made anew.
    ScriptedUpdateServer *server = nullptr;
    TestHttpServer *http = nullptr;
    std::unique_ptr<WindowRobot> robot;
    std::unique_ptr<MessageBoxAnswerer> answerer;
    // closeSummaryWhenShown fills this with the summary's status, instruction and details, in that
    // order.
    QStringList summaryTexts;
    // The restarter installed in runUpdaterWith records each restart the updater asks for here
    // instead of starting a process.
    QList<QPair<QString, QStringList>> restarts;

    // Offers the package "core" whose archive replaces lib/core.so, adds lib/new.so and
    // removes old.txt; with a missing payload, its installation fails.
    void offerCorePackage(bool withMissingPayload = false)
    {
        const std::unique_ptr<Update> update =
            PackageSandbox::update("core", "app", "http://127.0.0.1/files/core.zip");
        QByteArray elements = PackageSandbox::fileElement("lib", "core.so", "add") +
                              PackageSandbox::fileElement("lib", "new.so", "add") +
                              PackageSandbox::fileElement("", "old.txt", "remove");
        // The extra file is named in the manifest but never written into the archive, so copying
        // it fails while the package installs.
        if (withMissingPayload)
            elements += PackageSandbox::fileElement("lib", "missing.so", "add");
        const QString archive = environment->path(QStringLiteral("core.zip"));
        TestArchive writer(archive);
        // The manifest is named after the link's path.
        writer.addFile("files/core.xml", PackageSandbox::manifest(*update, elements));
        writer.addFile("lib/core.so", "core 2.0");
        writer.addFile("lib/new.so", "new in 2.0");
        QVERIFY(writer.close());
        // The archive's bytes become the body for its path, and the requests made for it are later
        // checked as one HEAD and one GET.
        http->setBody("/files/core.zip", PackageSandbox::readFile(archive));
        // The check is answered with version 2.0 of core against the installed 1.0, with a
        // description, a changelog and the same link as the package.
        server->setAnswer(ScriptedUpdateServer::answerDocument(
            "<request project='wiro' name='core' type='app'><version>2.0</version>"
            "<description>Wiro core</description><changelog>Faster start</changelog>"
            "<link>http://127.0.0.1/files/core.zip</link></request>"));
    }

    // Runs the updater with "-root" and the installation, and the extra arguments.
    int runUpdater(const QStringList &extraArguments = {})
    {
        return runUpdaterWith(QStringList{"wiro-updater", "-root", installation->path()} +
                              extraArguments);
    }

    int runUpdaterWith(const QStringList &commandLine)
    {
        UpdaterStartup startup;
        startup.setApplicationDir(installation->path());
        startup.setCommandLine(commandLine);
        startup.setNetworkWait(5000);
        // Recording instead of launching lets a Retry answer be checked without a second process
        // starting.
        startup.setRestarter([this](const QString &program, const QStringList &arguments) {
            restarts.append({program, arguments});
        });
        // A run that hangs ends with a status of its own; the guard ends with the run, so that
        // it never ends a later one.
        QTimer hangGuard;
        hangGuard.setSingleShot(true);
        connect(&hangGuard, &QTimer::timeout, [] { QCoreApplication::exit(3); });
        // 30 seconds is far longer than a normal run. Every test expects status 0, so a hang shows
        // as a failed compare against the guard's 3.
        hangGuard.start(30000);
        return startup.run();
    }

    // Reads the summary's texts, then presses its "Close".
    void closeSummaryWhenShown()
    {
        robot->whenShown(summaryWindow, [this](QWidget *form) {
            // The three texts are captured before the button is clicked, so they are recorded
            // whatever the click does to the window.
            summaryTexts = QStringList{
                form->findChild<QLabel *>("Updater_Summary_Status")->text(),
                form->findChild<QLabel *>("Updater_Summary_Instruction")->text(),
                form->findChild<QPlainTextEdit *>("Updater_Summary_Details")->toPlainText()};
            form->findChild<QAbstractButton *>("Updater_Summary_Restart")->click();
        });
    }

    Tree installedTree() const
    {
        // The messenger-args entry is left out, so trees taken before and after a run are compared
        // only on the other entries.
        Tree tree = PackageSandbox::snapshot(installation->path());
        tree.remove(QStringLiteral("messenger-args"));
        return tree;
    }

    // Downloads land here, and the tests check that it is empty once a run ends.
    QString downloadDir() const { return environment->path(QStringLiteral("tmp/wupdates")); }

private slots:
    void init()
    {
        installation = std::make_unique<TestInstallation>();
        // The messenger's output reports core at version 1.0, so the 2.0 the server offers counts
        // as an update.
        installation->setMessengerOutput("<s><update><component project='wiro' name='core' "
                                         "type='app' version='1.0'/></update></s>");
        installation->writeFile("lib/core.so", "core 1.0");
        installation->writeFile("old.txt", "old");
        // The script writes a file named "fixed" into the directory given as its first argument.
        // changelogToSummary uses that file to see that the script ran against the installation
        // and was left unchanged.
        installation->writeFile("fix.sh", "echo fixed > \"$1/fixed\"\n");
        environment = std::make_unique<TestEnvironment>();
        // The pointers are taken again from the new environment, because the old one is dropped in
        // cleanup.
        server = &environment->server();
        http = &environment->http();
        robot = std::make_unique<WindowRobot>();
        answerer = std::make_unique<MessageBoxAnswerer>();
        summaryTexts.clear();
        restarts.clear();
    }

    void cleanup()
    {
        // The answerer and the robot are dropped first, then the environment with its servers,
        // then the installation.
        answerer.reset();
        robot.reset();
        environment.reset();
        installation.reset();
    }

    void changelogToSummary()
    {
        offerCorePackage();
        robot->clickWhenShown(changelogWindow, "Updater_Changelog_DownloadNow");
        closeSummaryWhenShown();

        QCOMPARE(runUpdater(), 0);
        // A full run passes through all four windows in this order.
        QCOMPARE(robot->windowsSeen(),
                 (QStringList{changelogWindow, downloadWindow, installWindow, summaryWindow}));
        QVERIFY(answerer->boxes().isEmpty());
        // The details list every installed file, the manifest included, followed by the removals.
        QCOMPARE(
            summaryTexts,
            (QStringList{"Aktualizacje zainstalowane pomyślnie",
                         "By zakończyć proces instalacji należy uruchomić ponownie komunikator.",
                         "Zainstalowano pakiet core:\n - files/core.xml\n - lib/core.so\n"
                         " - lib/new.so\nUsunięto: old.txt\n\n"}));
        QCOMPARE(PackageSandbox::readFile(installation->filePath("lib/core.so")), "core 2.0");
        QCOMPARE(PackageSandbox::readFile(installation->filePath("lib/new.so")), "new in 2.0");
        QVERIFY(!QFileInfo::exists(installation->filePath("old.txt")));
        QCOMPARE(PackageSandbox::readFile(installation->filePath("fix.sh")),
                 "echo fixed > \"$1/fixed\"\n");
        // The file holds "fixed\n" at the installation's top, so fix.sh ran with the
        // installation's path as its first argument.
        QCOMPARE(PackageSandbox::readFile(installation->filePath("fixed")), "fixed\n");
        QStringList requests;
        for (const TestHttpServer::Request &request : http->requests())
            requests << QString::fromLatin1(request.method + ' ' + request.target);
        // The same path is asked for with HEAD before it is fetched with GET.
        QCOMPARE(requests, (QStringList{"HEAD /files/core.zip", "GET /files/core.zip"}));
        // The archive and the directories of its link's path are gone, and so is the staging
        // area of the run, with the unpacked files and the backups.
        QCOMPARE(PackageSandbox::fullSnapshot(downloadDir()), Tree());
        // An empty string means no staging area is left under the installation.
        QCOMPARE(PackageSandbox::stagingArea(installation->path()), QString());
    }

    void quietModeStartsAtTheDownload()
    {
        offerCorePackage();
        closeSummaryWhenShown();
        // A changelog window, which quiet mode never shows, ends the run at once.
        robot->whenShown(changelogWindow, [](QWidget *form) { form->close(); });
        QCOMPARE(runUpdater({"-q"}), 0);
        QCOMPARE(robot->windowsSeen(), (QStringList{downloadWindow, installWindow, summaryWindow}));
        // Only the status line is checked here; the full texts are covered by changelogToSummary.
        QCOMPARE(summaryTexts.first(), QStringLiteral("Aktualizacje zainstalowane pomyślnie"));
        QCOMPARE(PackageSandbox::readFile(installation->filePath("lib/core.so")), "core 2.0");
    }

    void downloadLaterChangesNothing()
    {
        offerCorePackage();
        const Tree before = installedTree();
        robot->clickWhenShown(changelogWindow, "Updater_Changelog_DownloadLater");
        QCOMPARE(runUpdater(), 0);
        // "Download later" ends the run at the changelog, before any HTTP request, and leaves the
        // tree as it was.
        QCOMPARE(robot->windowsSeen(), QStringList{changelogWindow});
        QVERIFY(http->requests().isEmpty());
        QCOMPARE(installedTree(), before);
    }

    void cancelDuringTheDownload()
    {
        offerCorePackage();
        TestHttpServer::Resource slow;
        // 64 chunks of 1 KiB, each 50 ms apart, make the transfer take about 3.2 seconds. That
        // leaves the cancel room to arrive mid-transfer.
        slow.body = QByteArray(64 * 1024, 's');
        slow.chunkSize = 1024;
        slow.chunkDelayMs = 50;
        http->setResource("/files/core.zip", slow);
        const Tree before = installedTree();
        robot->clickWhenShown(changelogWindow, "Updater_Changelog_DownloadNow");
        robot->whenShown(downloadWindow, [](QWidget *form) {
            // Once the package is on its way: at its first progress, from the event loop.
            auto *cancel = form->findChild<QAbstractButton *>("Updater_Download_Cancel");
            // The single-shot connection is dropped after its first call, so later progress does
            // not click Cancel again.
            connect(
                form->findChild<QProgressBar *>("Updater_Download_Progress"),
                &QProgressBar::valueChanged, cancel, [cancel] { cancel->click(); },
                static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
        });

        // A cancelled download still ends the run with status 0, without any box.
        QCOMPARE(runUpdater(), 0);
        QCOMPARE(robot->windowsSeen(), (QStringList{changelogWindow, downloadWindow}));
        QVERIFY(answerer->boxes().isEmpty());
        QCOMPARE(installedTree(), before);
        // No partial archive is left at the path the link would have taken.
        QVERIFY(!QFileInfo::exists(downloadDir() + "/files/core.zip"));
    }

    void downloadErrorEndsTheRun()
    {
        offerCorePackage();
        TestHttpServer::Resource missing;
        missing.status = 404;
        http->setResource("/files/core.zip", missing);
        const Tree before = installedTree();
        robot->clickWhenShown(changelogWindow, "Updater_Changelog_DownloadNow");

        QCOMPARE(runUpdater(), 0);
        // A 404 gives exactly one box, whose text names the status code, its reason and the
        // package's description.
        QCOMPARE(answerer->boxes().size(), 1);
        QCOMPARE(answerer->boxes().first().title, QStringLiteral("Aktualizuj"));
        QCOMPARE(answerer->boxes().first().text,
                 QStringLiteral("Błąd 404 (Not Found) podczas pobierania Wiro core\n\n"
                                "Twoja instalacja pozostała bez zmian. Spróbuj ponownie później."));
        // No updater window was open behind the box when it appeared.
        QCOMPARE(answerer->boxes().first().windowsBehind, QStringList());
        QCOMPARE(robot->windowsSeen(), (QStringList{changelogWindow, downloadWindow}));
        QCOMPARE(installedTree(), before);
    }

    void failingPackageWithAbortLeavesTheInstallationAsItWas()
    {
        offerCorePackage(true);
        const Tree before = installedTree();
        robot->clickWhenShown(changelogWindow, "Updater_Changelog_DownloadNow");
        closeSummaryWhenShown();
        // The answers are used in order: OK for the box about the file that cannot be copied, then
        // Abort for the question that follows.
        answerer->queueAnswer(QMessageBox::Ok);
        answerer->queueAnswer(QMessageBox::Abort);

        QCOMPARE(runUpdater(), 0);
        // Every box in Polish, naming the installation's files, never the staging area.
        QCOMPARE(answerer->boxes().size(), 2);
        const MessageBoxAnswerer::Box package = answerer->boxes().at(0);
        QCOMPARE(package.title, QStringLiteral("Aktualizuj"));
        QCOMPARE(package.text, QStringLiteral("Nie można skopiować pliku lib/missing.so do %1!")
                                   .arg(installation->filePath("lib/missing.so")));
        QCOMPARE(package.buttonTexts, QStringList{"OK"});
        const MessageBoxAnswerer::Box question = answerer->boxes().at(1);
        QCOMPARE(question.title, QStringLiteral("Aktualizuj"));
        QCOMPARE(question.text, QStringLiteral("Błąd podczas instalowania paczki core"));
        // The buttons are compared as a set, so their order does not matter.
        QCOMPARE(QSet<QString>(question.buttonTexts.cbegin(), question.buttonTexts.cend()),
                 (QSet<QString>{"Przerwij", "Ponów"}));
        QCOMPARE(question.defaultButton, QMessageBox::Retry);
        for (const MessageBoxAnswerer::Box &box : answerer->boxes())
            QVERIFY2(!box.text.contains(".wiro-update-staging"), qPrintable(box.text));
        // The installation was put back exactly: the summary says so, and the log says what
        // failed.
        QCOMPARE(summaryTexts,
                 (QStringList{"Aktualizacja nie powiodła się",
                              "Twoja instalacja pozostała bez zmian: aktualizacje wycofano. Możesz "
                              "dalej korzystać z komunikatora i spróbować ponownie później.",
                              "An error occured while installing updates\n"
                              "Wiro core: Nie można skopiować pliku lib/missing.so do " +
                                  installation->filePath("lib/missing.so") +
                                  "!\nWszystkie aktualizacje wycofano: twoja instalacja pozostała "
                                  "bez zmian."}));
        // The tree after an aborted installation matches the one taken before the run.
        QCOMPARE(installedTree(), before);
    }

    // After a failed package, "Retry" starts the updater anew with its own arguments and ends
    // this run; "Abort" starts nothing. Either way the summary reports the failure.
    void answerDecidesTheRestart_data()
    {
        QTest::addColumn<QMessageBox::StandardButton>("answer");
        QTest::addColumn<bool>("restarted");
        QTest::newRow("retry") << QMessageBox::Retry << true;
        QTest::newRow("abort") << QMessageBox::Abort << false;
    }

    void answerDecidesTheRestart()
    {
        // The data column holds a QMessageBox::StandardButton, the answer given to the second box.
        QFETCH(QMessageBox::StandardButton, answer);
        QFETCH(bool, restarted);
        offerCorePackage(true);
        robot->clickWhenShown(changelogWindow, "Updater_Changelog_DownloadNow");
        if (!restarted)
            closeSummaryWhenShown();
        answerer->queueAnswer(QMessageBox::Ok);
        answerer->queueAnswer(answer);

        QCOMPARE(runUpdater(), 0);
        QCOMPARE(robot->windowsSeen(),
                 (QStringList{changelogWindow, downloadWindow, installWindow, summaryWindow}));
        QCOMPARE(answerer->boxes().size(), 2);
        // The updater's own arguments, without its path repeated as the first of them.
        QList<QPair<QString, QStringList>> expected;
        if (restarted)
            expected.append({QCoreApplication::applicationFilePath(),
                             QStringList{"-root", installation->path()}});
        QCOMPARE(restarts, expected);
    }

    // An "app" update without "-root" cannot run: the user is told so, and the run is taken
    // back and ends.
    void updateThatCannotBeSetUp()
    {
        offerCorePackage();
        const Tree before = installedTree();
        robot->clickWhenShown(changelogWindow, "Updater_Changelog_DownloadNow");

        // Without "-root" the command line is just the program's name.
        QCOMPARE(runUpdaterWith({"wiro-updater"}), 0);
        QStringList texts;
        for (const MessageBoxAnswerer::Box &box : answerer->boxes())
            texts << box.title + ": " + box.text;
        // One box is shown, and the run still passes through install and summary without a
        // restart.
        QCOMPARE(texts, QStringList{"Aktualizuj: Nie można przeprowadzić aktualizacji!"});
        QCOMPARE(robot->windowsSeen(),
                 (QStringList{changelogWindow, downloadWindow, installWindow, summaryWindow}));
        QVERIFY(restarts.isEmpty());
        QCOMPARE(installedTree(), before);
        // The download directory is empty again even though the archive was fetched.
        QCOMPARE(PackageSandbox::fullSnapshot(downloadDir()), Tree());
    }

    void closingTheWindowEndsTheRun()
    {
        offerCorePackage();
        const Tree before = installedTree();
        // As the window manager's close button does.
        robot->whenShown(changelogWindow, [](QWidget *form) { form->close(); });
        QCOMPARE(runUpdater(), 0);
        // Closing the changelog window ends the run before any download.
        QCOMPARE(robot->windowsSeen(), QStringList{changelogWindow});
        QVERIFY(http->requests().isEmpty());
        QCOMPARE(installedTree(), before);
    }
};

QTEST_MAIN(TestWholeRun)
#include "tst_wholerun.moc"
