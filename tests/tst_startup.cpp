/*
 * Tests UpdaterStartup against a temporary installation and the scripted update server that
 * TestEnvironment provides. Before each test, init gives the installation a messenger that prints
 * its query between noise, and a server that answers that the one component is already latest. The
 * guard tests check that a symlink in qt_libs pointing at an existing file stops the run with exit
 * code 1 and one critical box, before the messenger runs or the server is asked. When there is no
 * qt_libs directory, a regular file or a dangling link, the run goes on to the check. Other tests
 * cover exit codes, recorded boxes, quiet mode and the built binary started as a child process.
 */
#include "app/UpdaterStartup.h"
#include "tests/support/MessageBoxAnswerer.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestInstallation.h"
#include "tests/support/WindowRobot.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <functional>
#include <memory>

// Lays out the installation's Qt libraries; false when it could not.
using LibraryLayout = std::function<bool(const TestInstallation &)>;

// Registers the layout function so that it can serve as a QFETCH column type in guardPasses_data.
Q_DECLARE_METATYPE(LibraryLayout)

namespace {

// The init messenger prints this between noise, so the updater has to cut the query out of the
// surrounding text.
const QByteArray query = "<s><update><component project='wiro' name='core' type='app' "
                         "version='1' /></update></s>";
// What the updater sends: the messenger's query, with its announcement that it applies patches.
const QByteArray sentQuery = "<s><update><component project='wiro' name='core' type='app' "
                             "version='1' /><patches format='zstd'/></update></s>";
// Marks the single requested component as latest, so a successful run finds no updates.
const QByteArray allLatest = "<?xml version='1.0'?><answer><request project='wiro' name='core' "
                             "type='app'><latest/></request></answer>";

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestInstallation> installation;
    std::unique_ptr<TestEnvironment> environment;
    // Not owned: it points into environment and stays valid until cleanup resets environment.
    ScriptedUpdateServer *server = nullptr;

    // Runs the updater in this process with the default command line and returns its exit code. A
    // short network wait keeps failing exchanges brief.
    int runInProcess()
    {
        UpdaterStartup startup;
        startup.setApplicationDir(installation->path());
        startup.setNetworkWait(600);
        return startup.run();
    }

    // Creates qt_libs if it is missing, then places a symlink named library inside it that points
    // at target.
    void makeLink(const QString &library, const QString &target)
    {
        QVERIFY(QDir(installation->path()).mkpath(QStringLiteral("qt_libs")));
        QVERIFY(QFile::link(target, installation->filePath(QStringLiteral("qt_libs/") + library)));
    }

private slots:
    void init()
    {
        installation = std::make_unique<TestInstallation>();
        installation->setMessengerOutput("noise " + query + " noise");
        environment = std::make_unique<TestEnvironment>();
        server = &environment->server();
        server->setAnswer(allLatest);
    }

    void cleanup()
    {
        // Tears down in the reverse order of creation in init.
        environment.reset();
        installation.reset();
    }

    void guardStopsAtALinkedLibrary_data()
    {
        QTest::addColumn<QString>("library");
        // Each row names one Qt library file, and a link to a real file under any of these names
        // must trip the guard.
        QTest::newRow("first Qt 4 name") << QStringLiteral("libphonon.so.4");
        QTest::newRow("libQtGui") << QStringLiteral("libQtGui.so.4");
        QTest::newRow("Qt 6 core") << QStringLiteral("libQt6Core.so.6");
    }

    void guardStopsAtALinkedLibrary()
    {
        QFETCH(QString, library);
        // The link target has to exist: guardPasses shows that a dangling link does not stop the
        // run.
        installation->writeFile(QStringLiteral("real-library"), "ELF");
        makeLink(library, installation->filePath(QStringLiteral("real-library")));
        MessageBoxAnswerer boxes;

        // Exit code 1 together with exactly one critical box is how the guard reports the abort.
        QCOMPARE(runInProcess(), 1);
        QCOMPARE(boxes.boxes().size(), 1);
        QCOMPARE(boxes.boxes().first().title, QStringLiteral("Update"));
        QCOMPARE(boxes.boxes().first().text,
                 QStringLiteral("Detected symlinks to qt library. Aborting updater!"));
        QCOMPARE(boxes.boxes().first().icon, QMessageBox::Critical);
        // The messenger was never run, the server never asked.
        QVERIFY(installation->messengerArguments().isEmpty());
        QVERIFY(server->received().isEmpty());
    }

    void guardPasses_data()
    {
        QTest::addColumn<LibraryLayout>("layout");
        // Each layout returns false when it could not be built, and guardPasses checks that before
        // running.
        QTest::newRow("no qt_libs directory")
            << LibraryLayout([](const TestInstallation &) { return true; });
        QTest::newRow("regular library file") << LibraryLayout([](const TestInstallation &dir) {
            dir.writeFile(QStringLiteral("qt_libs/libQtGui.so.4"), "ELF");
            return true;
        });
        // The target "gone" is never created, so this link dangles and the guard lets it pass.
        QTest::newRow("dangling link") << LibraryLayout([](const TestInstallation &dir) {
            return QDir(dir.path()).mkpath(QStringLiteral("qt_libs")) &&
                   QFile::link(dir.filePath(QStringLiteral("gone")),
                               dir.filePath(QStringLiteral("qt_libs/libQtGui.so.4")));
        });
    }

    void guardPasses()
    {
        QFETCH(LibraryLayout, layout);
        QVERIFY(layout(*installation));
        MessageBoxAnswerer boxes;

        QCOMPARE(runInProcess(), 0);
        // Exactly one request reached the server, and it is the messenger's query with the patches
        // element added.
        QCOMPARE(server->received(), QList<QByteArray>{sentQuery});
        QCOMPARE(boxes.boxes().size(), 1);
        // The catalogue is installed by now: the box is in Polish.
        QCOMPARE(boxes.boxes().first().title, QStringLiteral("Aktualizuj"));
        QCOMPARE(boxes.boxes().first().text, QStringLiteral("Brak nowych aktualizacji."));
        QCOMPARE(boxes.boxes().first().icon, QMessageBox::Information);
    }

    void failedCheckEndsWithZero()
    {
        // Sends a truncated answer and then closes, so the check fails. The run still exits with 0
        // and reports the failure in a box.
        server->setReply({{"<answer>"}, 0, true});
        MessageBoxAnswerer boxes;
        QCOMPARE(runInProcess(), 0);
        QCOMPARE(boxes.boxes().size(), 1);
        QCOMPARE(boxes.boxes().first().title, QStringLiteral("Sprawdź aktualizacje"));
    }

    // Quiet mode without updates shows nothing at all: a window or a box fails at once.
    void quietModeShowsNothing()
    {
        WindowRobot robot;
        MessageBoxAnswerer boxes;
        UpdaterStartup startup;
        startup.setApplicationDir(installation->path());
        startup.setNetworkWait(600);
        // The "-q" switch selects quiet mode.
        startup.setCommandLine({"wiro-updater", "-q"});
        QCOMPARE(startup.run(), 0);
        QCOMPARE(robot.windowsSeen(), QStringList());
        QCOMPARE(boxes.boxes().size(), 0);
        QCOMPARE(server->received(), QList<QByteArray>{sentQuery});
    }

    // The program itself, copied beside a messenger, as an installation runs it.
    void quietProgramWithNoUpdates_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("-q") << QStringList{QStringLiteral("-q")};
        // Unrelated options and a repeated "-q" must not stop quiet mode.
        QTest::newRow("-q twice, among others")
            << QStringList{QStringLiteral("-root"), QStringLiteral("/nowhere"),
                           QStringLiteral("-q"), QStringLiteral("-q")};
    }

    void quietProgramWithNoUpdates()
    {
        QFETCH(QStringList, arguments);
        const QString program = installation->filePath(QStringLiteral("wiro-updater"));
        QVERIFY(QFile::copy(QStringLiteral(WIRO_UPDATER_BINARY), program));
        // A regular library file and a dangling link, neither of which trips the guard, so the
        // real program still reaches the server.
        installation->writeFile(QStringLiteral("qt_libs/libQtCore.so.4"), "ELF");
        makeLink(QStringLiteral("libQtXml.so.4"), installation->filePath(QStringLiteral("gone")));

        QProcess updater;
        updater.start(program, arguments);
        // Allows up to 20000 ms for the child process to finish.
        QVERIFY(updater.waitForFinished(20000));
        QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
        QCOMPARE(updater.exitCode(), 0);
        QCOMPARE(server->received(), QList<QByteArray>{sentQuery});
    }
};

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
