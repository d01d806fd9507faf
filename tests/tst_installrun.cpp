#include "engine/WiroUpdaterEngine.h"
#include "tests/support/MessageBoxAnswerer.h"
#include "tests/support/OfferedUpdates.h"
#include "tests/support/PackageSandbox.h"
#include "tests/support/TestArchive.h"

#include <QDir>
#include <QTest>

#include <memory>

using Entry = PackageSandbox::Entry;
using Tree = QMap<QString, QString>;

class TestInstallRun : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<PackageSandbox> sandbox;
    std::unique_ptr<OfferedUpdates> offered;
    std::unique_ptr<WiroUpdaterEngine> engine;
    std::unique_ptr<MessageBoxAnswerer> answerer;
    QStringList steps;
    QList<int> progress;
    int finishedCount = 0;

    // An engine offering the named packages of type "app", in this order.
    void offer(const QList<QByteArray> &names)
    {
        QByteArray requests;
        for (const QByteArray &name : names)
            requests += OfferedUpdates::request(name, "http://127.0.0.1/" + name + ".zip");
        engine = offered->engine(requests);
        QVERIFY(engine);
        engine->setCommandLine({"wiro-updater", "-root", sandbox->installDir()});
        engine->setApplicationDir(sandbox->installDir());
        connect(engine.get(), &WiroUpdaterEngine::installFile, this,
                [this](const QString &step) { steps << step; });
        connect(engine.get(), &WiroUpdaterEngine::installProgress, this,
                [this](int done) { progress << done; });
        connect(engine.get(), &WiroUpdaterEngine::installFinished, this, [this] {
            ++finishedCount;
            // The log as the summary reads it: at the moment the run signals its end.
            steps << QStringLiteral("finished: ") + engine->getLog();
        });
    }

    // Stores the package of the index-th update as downloaded, with a manifest adding files.
    void storePackage(int index, const QList<Entry> &payload, const QByteArray &elements)
    {
        const Update &update = *engine->getUpdates().at(index);
        QDir().mkpath(QFileInfo(engine->packageFile(update)).path());
        TestArchive writer(engine->packageFile(update));
        writer.addFile(QByteArray(update.getName().c_str()) + ".xml",
                       PackageSandbox::manifest(update, elements));
        for (const Entry &entry : payload)
            writer.addFile(entry.name, entry.content);
        QVERIFY(writer.close());
    }

    // A package whose unpacking fails with an error text: a file "lib" stands where the
    // directory of its file "lib/x.so" is to be.
    void storeFailingPackage(int index)
    {
        storePackage(index, {{"lib", "a file"}, {"lib/x.so", "x"}},
                     PackageSandbox::fileElement("lib", "x.so", "add"));
    }

    QStringList filesBelow(const QString &dir) const
    {
        QStringList files;
        const Tree tree = PackageSandbox::snapshot(dir);
        for (auto entry = tree.cbegin(); entry != tree.cend(); ++entry) {
            if (entry.value() != QStringLiteral("directory"))
                files << entry.key();
        }
        return files;
    }

private slots:
    void init()
    {
        sandbox = std::make_unique<PackageSandbox>();
        QVERIFY(QDir().mkpath(sandbox->path("tmp")));
        qputenv("TMPDIR", QFile::encodeName(sandbox->path("tmp")));
        offered = std::make_unique<OfferedUpdates>(1);
        answerer = std::make_unique<MessageBoxAnswerer>();
        steps.clear();
        progress.clear();
        finishedCount = 0;
        sandbox->writeFile(sandbox->installed("lib/a.so"), "original a");
        sandbox->writeFile(sandbox->installed("lib/shared.so"), "original shared");
    }

    void cleanup()
    {
        engine.reset();
        answerer.reset();
        offered.reset();
        sandbox.reset();
    }

    void successfulRunWritesTheLog()
    {
        offer({"alpha", "empty"});
        storePackage(0, {{"lib/b.so", "b"}, {"lib/B.so", "B"}, {"lib/a.so", "new a"}},
                     PackageSandbox::fileElement("lib", "a.so", "add"));
        storePackage(1, {}, QByteArray());
        sandbox->writeFile(sandbox->installed("fix.sh"), "echo \"$@\" > \"$1/fixed\"\n");

        engine->installUpdates();
        QVERIFY(engine->installSucceeded);
        QVERIFY(answerer->boxes().isEmpty());
        const QString log = QStringLiteral("Installing package alpha:\n"
                                           " - lib/B.so\n - lib/a.so\n - lib/b.so\n\n"
                                           "Installing package empty:\n\n\n");
        QCOMPARE(engine->getLog(), log);
        QCOMPARE(steps, (QStringList{"alpha", "empty", "finished: " + log}));
        QCOMPARE(progress, (QList<int>{50, 100}));
        QCOMPARE(finishedCount, 1);
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("lib/a.so")), "new a");
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("fixed")),
                 QFile::encodeName(sandbox->installDir()) + '\n');
        QCOMPARE(filesBelow(engine->getDownloadDir()), QStringList());
    }

    void fixUpScriptGetsTheDirectoryAsOneWord()
    {
        const QString dir = sandbox->path("app dir with 'quote\" and $HOME; blank");
        sandbox->writeFile(dir + "/fix.sh",
                           "printf '%s|' \"$#\" \"$0\" \"$1\" > \"$1/arguments\"\n");
        offer({"alpha"});
        engine->setApplicationDir(dir);
        storePackage(0, {{"lib/a.so", "new a"}}, PackageSandbox::fileElement("lib", "a.so", "add"));
        engine->installUpdates();
        QVERIFY(engine->installSucceeded);
        QCOMPARE(QString::fromUtf8(PackageSandbox::readFile(dir + "/arguments")),
                 QStringLiteral("1|%1/fix.sh|%1|").arg(dir));
    }

    void secondOfTwoFails()
    {
        offer({"alpha", "beta"});
        storePackage(0, {{"lib/a.so", "new a"}}, PackageSandbox::fileElement("lib", "a.so", "add"));
        storeFailingPackage(1);
        const Tree before = PackageSandbox::snapshot(sandbox->installDir());
        answerer->queueAnswer(QMessageBox::Ok);
        answerer->queueAnswer(QMessageBox::Abort);

        engine->installUpdates();
        QVERIFY(!engine->installSucceeded);
        QCOMPARE(answerer->boxes().size(), 2);
        // The installer's own box, then the run's question.
        QVERIFY(answerer->boxes().at(0).text.startsWith("Cannot create file lib/x.so ("));
        const MessageBoxAnswerer::Box question = answerer->boxes().at(1);
        QCOMPARE(question.title, QStringLiteral("Update"));
        QCOMPARE(question.icon, QMessageBox::Warning);
        QCOMPARE(question.buttons, QMessageBox::Abort | QMessageBox::Retry);
        QCOMPARE(question.defaultButton, QMessageBox::Retry);
        QVERIFY2(question.text.startsWith("Failed installing package beta\n"),
                 qPrintable(question.text));
        QVERIFY(question.text.size() > QStringLiteral("Failed installing package beta\n").size());

        QCOMPARE(progress, (QList<int>{50, 0, 50, 100}));
        const QString failure = QStringLiteral("An error occured while installing updates");
        QCOMPARE(steps, (QStringList{"alpha", "beta", "Rollback update", "finished: " + failure}));
        QCOMPARE(engine->getLog(), failure);
        QCOMPARE(finishedCount, 1);
        QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), before);
        QCOMPARE(filesBelow(engine->getDownloadDir()), QStringList());
    }

    void fileChangedByTwoPackagesGetsItsOriginalBack()
    {
        offer({"alpha", "beta"});
        storePackage(0, {{"lib/shared.so", "from alpha"}},
                     PackageSandbox::fileElement("lib", "shared.so", "add"));
        // Beta replaces the file too, then fails on a payload its archive lacks.
        storePackage(1, {{"lib/shared.so", "from beta"}},
                     PackageSandbox::fileElement("lib", "shared.so", "add") +
                         PackageSandbox::fileElement("lib", "missing.so", "add"));
        const Tree before = PackageSandbox::snapshot(sandbox->installDir());
        answerer->queueAnswer(QMessageBox::Ok);
        answerer->queueAnswer(QMessageBox::Abort);

        engine->installUpdates();
        QVERIFY(!engine->installSucceeded);
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("lib/shared.so")), "original shared");
        QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), before);
    }

    void firstOfThreeFails()
    {
        offer({"alpha", "beta", "gamma"});
        storeFailingPackage(0);
        storePackage(1, {{"lib/a.so", "new a"}}, PackageSandbox::fileElement("lib", "a.so", "add"));
        storePackage(2, {{"lib/a.so", "new a"}}, PackageSandbox::fileElement("lib", "a.so", "add"));
        const Tree before = PackageSandbox::snapshot(sandbox->installDir());
        answerer->queueAnswer(QMessageBox::Ok);
        answerer->queueAnswer(QMessageBox::Abort);

        engine->installUpdates();
        QCOMPARE(progress, (QList<int>{0, 33, 66, 100}));
        QCOMPARE(steps.first(), QStringLiteral("alpha"));
        QCOMPARE(steps.at(1), QStringLiteral("Rollback update"));
        QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), before);
    }

    // "Retry" starts the updater anew with its own arguments; "Abort" starts nothing.
    void answerDecidesTheRestart_data()
    {
        QTest::addColumn<QMessageBox::StandardButton>("answer");
        QTest::addColumn<QStringList>("restartArguments"); // empty: no restart
        QTest::newRow("retry") << QMessageBox::Retry << QStringList{"-root", "<install>"};
        QTest::newRow("abort") << QMessageBox::Abort << QStringList{};
    }

    void answerDecidesTheRestart()
    {
        QFETCH(QMessageBox::StandardButton, answer);
        QFETCH(QStringList, restartArguments);
        restartArguments.replaceInStrings(QStringLiteral("<install>"), sandbox->installDir());
        offer({"alpha"});
        storeFailingPackage(0);
        QList<QPair<QString, QStringList>> restarts;
        engine->setRestarter([&restarts](const QString &program, const QStringList &arguments) {
            restarts.append({program, arguments});
        });
        answerer->queueAnswer(QMessageBox::Ok);
        answerer->queueAnswer(answer);

        engine->installUpdates();
        QVERIFY(!engine->installSucceeded);
        QCOMPARE(finishedCount, 1);
        // The updater's own arguments, without its path repeated as the first of them.
        QList<QPair<QString, QStringList>> expected;
        if (!restartArguments.isEmpty())
            expected.append({QCoreApplication::applicationFilePath(), restartArguments});
        QCOMPARE(restarts, expected);
    }

    // A fix-up script that hangs is stopped after the messenger's wait, and the log says so.
    void hangingFixUpScriptIsStopped()
    {
        offer({"alpha"});
        storePackage(0, {{"lib/a.so", "new a"}}, PackageSandbox::fileElement("lib", "a.so", "add"));
        sandbox->writeFile(sandbox->installed("fix.sh"),
                           "echo started > \"$1/fix-started\"\nsleep 60\n");
        engine->setMessengerWait(300);

        engine->installUpdates();
        QVERIFY(engine->installSucceeded);
        QCOMPARE(finishedCount, 1);
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("fix-started")), "started\n");
        QVERIFY2(engine->getLog().endsWith("The fix-up script did not finish in time and was "
                                           "stopped.\n"),
                 qPrintable(engine->getLog()));
    }
};

QTEST_MAIN(TestInstallRun)
#include "tst_installrun.moc"
