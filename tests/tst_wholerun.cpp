#include "app/UpdaterStartup.h"
#include "tests/support/MessageBoxAnswerer.h"
#include "tests/support/PackageSandbox.h"
#include "tests/support/ScriptedUpdateServer.h"
#include "tests/support/TestArchive.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestInstallation.h"
#include "tests/support/WindowRobot.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using Tree = QMap<QString, QString>;

namespace {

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
    std::unique_ptr<QTemporaryDir> scratch;
    std::unique_ptr<ScriptedUpdateServer> server;
    std::unique_ptr<TestHttpServer> http;
    std::unique_ptr<WindowRobot> robot;
    std::unique_ptr<MessageBoxAnswerer> answerer;
    QByteArray formerHome;
    QStringList summaryTexts;

    // Offers the package "core" whose archive replaces lib/core.so, adds lib/new.so and
    // removes old.txt; with a missing payload, its installation fails.
    void offerCorePackage(bool withMissingPayload = false)
    {
        const std::unique_ptr<Update> update =
            PackageSandbox::update("core", "app", "http://127.0.0.1/files/core.zip");
        QByteArray elements = PackageSandbox::fileElement("lib", "core.so", "add") +
                              PackageSandbox::fileElement("lib", "new.so", "add") +
                              PackageSandbox::fileElement("", "old.txt", "remove");
        if (withMissingPayload)
            elements += PackageSandbox::fileElement("lib", "missing.so", "add");
        const QString archive = scratch->filePath(QStringLiteral("core.zip"));
        TestArchive writer(archive);
        // The manifest is named after the link's path.
        writer.addFile("files/core.xml", PackageSandbox::manifest(*update, elements));
        writer.addFile("lib/core.so", "core 2.0");
        writer.addFile("lib/new.so", "new in 2.0");
        QVERIFY(writer.close());
        http->setBody("/files/core.zip", PackageSandbox::readFile(archive));
        server->setAnswer(ScriptedUpdateServer::answerDocument(
            "<request project='wiro' name='core' type='app'><version>2.0</version>"
            "<description>Wiro core</description><changelog>Faster start</changelog>"
            "<link>http://127.0.0.1/files/core.zip</link></request>"));
    }

    int runUpdater(const QStringList &extraArguments = {})
    {
        UpdaterStartup startup;
        startup.setApplicationDir(installation->path());
        startup.setCommandLine(QStringList{"wiro-updater", "-root", installation->path()} +
                               extraArguments);
        startup.setNetworkWait(5000);
        // A run that hangs ends with a status of its own; the guard ends with the run, so that
        // it never ends a later one.
        QTimer hangGuard;
        hangGuard.setSingleShot(true);
        connect(&hangGuard, &QTimer::timeout, [] { QCoreApplication::exit(3); });
        hangGuard.start(30000);
        return startup.run();
    }

    // Reads the summary's texts, then presses its "Close".
    void closeSummaryWhenShown()
    {
        robot->whenShown(summaryWindow, [this](QWidget *form) {
            summaryTexts = QStringList{
                form->findChild<QLabel *>("Updater_Summary_Status")->text(),
                form->findChild<QLabel *>("Updater_Summary_Instruction")->text(),
                form->findChild<QPlainTextEdit *>("Updater_Summary_Details")->toPlainText()};
            form->findChild<QAbstractButton *>("Updater_Summary_Restart")->click();
        });
    }

    Tree installedTree() const
    {
        Tree tree = PackageSandbox::snapshot(installation->path());
        tree.remove(QStringLiteral("messenger-args"));
        return tree;
    }

    QString downloadDir() const { return scratch->filePath(QStringLiteral("tmp/wupdates")); }

private slots:
    void init()
    {
        installation = std::make_unique<TestInstallation>();
        installation->setMessengerOutput("<s><update><component project='wiro' name='core' "
                                         "type='app' version='1.0'/></update></s>");
        installation->writeFile("lib/core.so", "core 1.0");
        installation->writeFile("old.txt", "old");
        installation->writeFile("fix.sh", "echo fixed > \"$1/fixed\"\n");
        scratch = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir().mkpath(scratch->filePath("tmp")));
        QVERIFY(QDir().mkpath(scratch->filePath("home")));
        formerHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(scratch->filePath("home")));
        qputenv("TMPDIR", QFile::encodeName(scratch->filePath("tmp")));
        server = std::make_unique<ScriptedUpdateServer>();
        http = std::make_unique<TestHttpServer>();
        qputenv("WIRO_UPDATE_SERVER", server->address());
        qputenv("WIRO_UPDATE_HTTP_PORT", QByteArray::number(http->port()));
        robot = std::make_unique<WindowRobot>();
        answerer = std::make_unique<MessageBoxAnswerer>();
        summaryTexts.clear();
    }

    void cleanup()
    {
        answerer.reset();
        robot.reset();
        http.reset();
        server.reset();
        qputenv("HOME", formerHome);
        scratch.reset();
        installation.reset();
    }

    void changelogToSummary()
    {
        offerCorePackage();
        robot->clickWhenShown(changelogWindow, "Updater_Changelog_DownloadNow");
        closeSummaryWhenShown();

        QCOMPARE(runUpdater(), 0);
        QCOMPARE(robot->windowsSeen(),
                 (QStringList{changelogWindow, downloadWindow, installWindow, summaryWindow}));
        QVERIFY(answerer->boxes().isEmpty());
        QCOMPARE(
            summaryTexts,
            (QStringList{"Aktualizacje zainstalowane pomyślnie",
                         "By zakończyć proces instalacji należy uruchomić ponownie komunikator.",
                         "Zainstalowano pakiet core:\n - files/core.xml\n - lib/core.so\n"
                         " - lib/new.so\n\n"}));
        QCOMPARE(PackageSandbox::readFile(installation->filePath("lib/core.so")), "core 2.0");
        QCOMPARE(PackageSandbox::readFile(installation->filePath("lib/new.so")), "new in 2.0");
        QVERIFY(!QFileInfo::exists(installation->filePath("old.txt")));
        QCOMPARE(PackageSandbox::readFile(installation->filePath("fix.sh")),
                 "echo fixed > \"$1/fixed\"\n");
        QCOMPARE(PackageSandbox::readFile(installation->filePath("fixed")), "fixed\n");
        QStringList requests;
        for (const TestHttpServer::Request &request : http->requests())
            requests << QString::fromLatin1(request.method + ' ' + request.target);
        QCOMPARE(requests, (QStringList{"HEAD /files/core.zip", "GET /files/core.zip"}));
        // The archive and the directories of its link's path are gone, and so is the staging
        // area of the run, with the unpacked files and the backups.
        QCOMPARE(PackageSandbox::fullSnapshot(downloadDir()), Tree());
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
        QCOMPARE(summaryTexts.first(), QStringLiteral("Aktualizacje zainstalowane pomyślnie"));
        QCOMPARE(PackageSandbox::readFile(installation->filePath("lib/core.so")), "core 2.0");
    }

    void downloadLaterChangesNothing()
    {
        offerCorePackage();
        const Tree before = installedTree();
        robot->clickWhenShown(changelogWindow, "Updater_Changelog_DownloadLater");
        QCOMPARE(runUpdater(), 0);
        QCOMPARE(robot->windowsSeen(), QStringList{changelogWindow});
        QVERIFY(http->requests().isEmpty());
        QCOMPARE(installedTree(), before);
    }

    void cancelDuringTheDownload()
    {
        offerCorePackage();
        TestHttpServer::Resource slow;
        slow.body = QByteArray(64 * 1024, 's');
        slow.chunkSize = 1024;
        slow.chunkDelayMs = 50;
        http->setResource("/files/core.zip", slow);
        const Tree before = installedTree();
        robot->clickWhenShown(changelogWindow, "Updater_Changelog_DownloadNow");
        robot->whenShown(downloadWindow, [](QWidget *form) {
            // Once the package is on its way: at its first progress, from the event loop.
            auto *cancel = form->findChild<QAbstractButton *>("Updater_Download_Cancel");
            connect(
                form->findChild<QProgressBar *>("Updater_Download_Progress"),
                &QProgressBar::valueChanged, cancel, [cancel] { cancel->click(); },
                static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
        });

        QCOMPARE(runUpdater(), 0);
        QCOMPARE(robot->windowsSeen(), (QStringList{changelogWindow, downloadWindow}));
        QVERIFY(answerer->boxes().isEmpty());
        QCOMPARE(installedTree(), before);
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
        QCOMPARE(answerer->boxes().size(), 1);
        QCOMPARE(answerer->boxes().first().title, QStringLiteral("Update"));
        QCOMPARE(answerer->boxes().first().text,
                 QStringLiteral("Błąd 404 (Not Found) podczas pobierania core"));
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
        answerer->queueAnswer(QMessageBox::Ok);
        answerer->queueAnswer(QMessageBox::Abort);

        QCOMPARE(runUpdater(), 0);
        QCOMPARE(answerer->boxes().size(), 2);
        QVERIFY(answerer->boxes().at(0).text.startsWith("Cannot copy file "));
        QCOMPARE(answerer->boxes().at(1).title, QStringLiteral("Aktualizuj"));
        // The catalogue's translation drops the source's trailing blank.
        QCOMPARE(answerer->boxes().at(1).text,
                 QStringLiteral("Błąd podczas instalowania paczkicore"));
        QCOMPARE(summaryTexts,
                 (QStringList{"Aktualizacja nie powiodła się",
                              "Zainstaluj aplikację ponownie z pakietu pobranego z oficjalnej "
                              "strony internetowej",
                              "An error occured while installing updates"}));
        QCOMPARE(installedTree(), before);
    }

    void closingTheWindowEndsTheRun()
    {
        offerCorePackage();
        const Tree before = installedTree();
        // As the window manager's close button does.
        robot->whenShown(changelogWindow, [](QWidget *form) { form->close(); });
        QCOMPARE(runUpdater(), 0);
        QCOMPARE(robot->windowsSeen(), QStringList{changelogWindow});
        QVERIFY(http->requests().isEmpty());
        QCOMPARE(installedTree(), before);
    }
};

QTEST_MAIN(TestWholeRun)
#include "tst_wholerun.moc"
