#include "engine/FixUpScript.h"
#include "engine/InstallationRun.h"
#include "engine/UpdateVerifier.h"
#include "package/InstallationLock.h"
#include "package/InstallationRecovery.h"
#include "package/InstallationState.h"
#include "tests/support/PackageSandbox.h"
#include "tests/support/TestArchive.h"

#include <QDir>
#include <QScopeGuard>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

using Entry = PackageSandbox::Entry;
using Outcome = InstallationRun::Outcome;
using Tree = QMap<QString, QString>;

namespace {

// The disk as it is, but the flush of the journal's commit record fails (its bytes are written
// all the same), and, when told, so does cutting the record off again.
class FailingCommitFlush : public JournalFileSystem
{
public:
    explicit FailingCommitFlush(bool cutOffFails) : truncationFails(cutOffFails) {}

    ssize_t write(int descriptor, const char *data, size_t size) override
    {
        commitWritten =
            QByteArray::fromRawData(data, static_cast<qsizetype>(size)).endsWith("commit\n");
        return JournalFileSystem::write(descriptor, data, size);
    }
    int fdatasync(int descriptor) override
    {
        if (commitWritten.exchange(false)) {
            errno = EIO;
            return -1;
        }
        return JournalFileSystem::fdatasync(descriptor);
    }
    int ftruncate(int descriptor, off_t size) override
    {
        if (truncationFails) {
            errno = EIO;
            return -1;
        }
        return JournalFileSystem::ftruncate(descriptor, size);
    }

private:
    bool truncationFails;
    // Written by the two threads that unpack, too.
    std::atomic<bool> commitWritten{false};
};

} // namespace

// The installation of downloaded packages on its own: packages stored in a sandbox's download
// directory, installed into its messenger installation, taken back when one fails.
class TestInstallRun : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<PackageSandbox> sandbox;
    std::vector<std::unique_ptr<Update>> updates;
    std::unique_ptr<InstallationRun> run;
    QString runScriptDir;
    QList<int> openArchives;
    UpdateVerifier verifier;
    QStringList steps;
    QList<int> progress;

    // A run of the named packages of type "app", in this order, with the fix-up script in
    // scriptDir (the installation unless said else).
    void offer(const QList<QByteArray> &names, const QString &scriptDir = QString())
    {
        for (const QByteArray &name : names)
            updates.push_back(PackageSandbox::update(name, "app"));
        runScriptDir = scriptDir.isEmpty() ? sandbox->installDir() : scriptDir;
    }

    // The run, made once the packages are stored: it reads them through open files, as it
    // reads the downloaded ones.
    InstallationRun &theRun()
    {
        if (run)
            return *run;
        QVector<Update *> packaged;
        QList<int> archives;
        for (const auto &update : updates) {
            packaged.append(update.get());
            archives.append(sandbox->openArchive(*update));
        }
        openArchives = archives;
        run = std::make_unique<InstallationRun>(
            packaged, archives, sandbox->arguments(), runScriptDir,
            UserLocations::at(sandbox->homeDir(), sandbox->path("data"), sandbox->path("tmp")));
        connect(run.get(), &InstallationRun::stepStarted, this,
                [this](const QString &step) { steps << step; });
        connect(run.get(), &InstallationRun::progress, this,
                [this](int done) { progress << done; });
        return *run;
    }

    // Stores the package of the index-th update as downloaded, with a manifest adding files.
    void storePackage(int index, const QList<Entry> &payload, const QByteArray &elements)
    {
        const Update &update = *updates.at(index);
        QList<Entry> entries{{QByteArray(update.getName().c_str()) + ".xml",
                              PackageSandbox::manifest(update, elements)}};
        QVERIFY(sandbox->writeArchive(update, entries + payload));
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
        steps.clear();
        progress.clear();
        sandbox->writeFile(sandbox->installed("lib/a.so"), "original a");
        sandbox->writeFile(sandbox->installed("lib/shared.so"), "original shared");
    }

    void cleanup()
    {
        run.reset();
        for (int archive : std::as_const(openArchives))
            ::close(archive);
        openArchives.clear();
        updates.clear();
        sandbox.reset();
    }

    void successfulRunWritesTheLog()
    {
        offer({"alpha", "empty"});
        storePackage(0, {{"lib/b.so", "b"}, {"lib/B.so", "B"}, {"lib/a.so", "new a"}},
                     PackageSandbox::fileElement("lib", "a.so", "add"));
        storePackage(1, {}, QByteArray());
        sandbox->writeFile(sandbox->installed("fix.sh"), "echo \"$@\" > \"$1/fixed\"\n");

        QCOMPARE(theRun().install(verifier), Outcome::Installed);
        const QString log = QStringLiteral("Installing package alpha:\n"
                                           " - lib/B.so\n - lib/a.so\n - lib/b.so\n\n"
                                           "Installing package empty:\n\n\n");
        QCOMPARE(theRun().log(), log);
        QCOMPARE(steps, (QStringList{"alpha", "empty"}));
        QCOMPARE(progress, (QList<int>{50, 100}));
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("lib/a.so")), "new a");
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("fixed")),
                 QFile::encodeName(sandbox->installDir()) + '\n');
        // The run is complete, and what it kept to take itself back stays until it tidies up.
        QVERIFY(!PackageSandbox::stagingArea(sandbox->installDir()).isEmpty());
        theRun().tidyUp();
        QCOMPARE(PackageSandbox::stagingArea(sandbox->installDir()), QString());
        QCOMPARE(filesBelow(sandbox->path("data")), QStringList());
    }

    void fixUpScriptGetsTheDirectoryAsOneWord()
    {
        const QString dir = sandbox->path("app dir with 'quote\" and $HOME; blank");
        sandbox->writeFile(dir + "/fix.sh",
                           "printf '%s|' \"$#\" \"$0\" \"$1\" > \"$1/arguments\"\n");
        offer({"alpha"}, dir);
        storePackage(0, {{"lib/a.so", "new a"}}, PackageSandbox::fileElement("lib", "a.so", "add"));
        QCOMPARE(theRun().install(verifier), Outcome::Installed);
        QCOMPARE(QString::fromUtf8(PackageSandbox::readFile(dir + "/arguments")),
                 QStringLiteral("1|%1/fix.sh|%1|").arg(dir));
    }

    void secondOfTwoFails()
    {
        offer({"alpha", "beta"});
        storePackage(0, {{"lib/a.so", "new a"}}, PackageSandbox::fileElement("lib", "a.so", "add"));
        storeFailingPackage(1);
        const Tree before = PackageSandbox::snapshot(sandbox->installDir());

        QCOMPARE(theRun().install(verifier), Outcome::PackageFailed);
        const InstallationRun::Failure &failure = theRun().failure();
        QCOMPARE(failure.packageName, QStringLiteral("beta"));
        QVERIFY2(failure.message.startsWith("Cannot create file lib/x.so ("),
                 qPrintable(failure.message));
        QVERIFY(!failure.fileError.isEmpty());
        QVERIFY(!failure.setUpFailed);
        // Every package is unpacked before any is placed: a package that cannot be unpacked
        // stops the run with the installation untouched.
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("lib/a.so")), "original a");

        QCOMPARE(theRun().rollBack(), Outcome::TakenBack);
        QCOMPARE(progress, (QList<int>{0, 50, 100}));
        QCOMPARE(steps, (QStringList{"alpha", "beta", "Rollback update"}));
        // The written notice, then what failed, and that nothing changed.
        QCOMPARE(theRun().log().section(u'\n', 0, 0),
                 QStringLiteral("An error occured while installing updates"));
        QVERIFY(
            theRun().log().section(u'\n', 1, 1).startsWith("beta: Cannot create file lib/x.so ("));
        QCOMPARE(theRun().log().section(u'\n', 2),
                 QStringLiteral("Every update was taken back: your installation is unchanged."));
        QVERIFY(theRun().unrestored().isEmpty());
        QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), before);
        QCOMPARE(filesBelow(sandbox->path("data")), QStringList());
        QVERIFY(!QFileInfo::exists(sandbox->installed("fixed")));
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

        QCOMPARE(theRun().install(verifier), Outcome::PackageFailed);
        QVERIFY(theRun().failure().fileError.isEmpty());
        QCOMPARE(theRun().rollBack(), Outcome::TakenBack);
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

        QCOMPARE(theRun().install(verifier), Outcome::PackageFailed);
        QCOMPARE(theRun().failure().packageName, QStringLiteral("alpha"));
        QCOMPARE(theRun().rollBack(), Outcome::TakenBack);
        QCOMPARE(progress, (QList<int>{0, 33, 66, 100}));
        QCOMPARE(steps, (QStringList{"alpha", "Rollback update"}));
        QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), before);
    }

    // A commit whose flush fails may still reach the disk: it is cut off again before the run
    // is taken back; when that fails too, the run is left as it stands for the next start,
    // which completes it.
    void commitThatMayNotHaveReachedTheDisk_data()
    {
        QTest::addColumn<bool>("cutOffFails");
        QTest::newRow("cut off again") << false;
        QTest::newRow("cannot be cut off") << true;
    }

    void commitThatMayNotHaveReachedTheDisk()
    {
        QFETCH(bool, cutOffFails);
        offer({"alpha"});
        storePackage(0, {{"lib/a.so", "new a"}}, PackageSandbox::fileElement("lib", "a.so", "add"));
        sandbox->writeFile(sandbox->installed("fix.sh"), "echo fixed >> \"$1/fixed\"\n");
        const Tree before = PackageSandbox::snapshot(sandbox->installDir());
        FailingCommitFlush files(cutOffFails);
        theRun().setFileSystem(files);
        // The run's journal calls on the file system until the run ends, which must come first.
        const auto endRunFirst = qScopeGuard([this] { run.reset(); });
        const QString journal = InstallationState::journalPath(sandbox->installDir());

        if (!cutOffFails) {
            QCOMPARE(theRun().install(verifier), Outcome::PackageFailed);
            QVERIFY(!PackageSandbox::readFile(journal).contains("commit"));
            QCOMPARE(theRun().rollBack(), Outcome::TakenBack);
            QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), before);
            QVERIFY(!QFileInfo::exists(journal));
            return;
        }
        QCOMPARE(theRun().install(verifier), Outcome::Undecided);
        QVERIFY(PackageSandbox::readFile(journal).endsWith("commit\n"));
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("lib/a.so")), "new a");
        QVERIFY(!QFileInfo::exists(sandbox->installed("fixed")));

        InstallationLock lock;
        QVERIFY(lock.lock(sandbox->installDir()));
        InstallationRecovery recovery(lock);
        recovery.setFixUp([](const QString &directory) { FixUpScript::run(directory); });
        QVERIFY(recovery.recover({sandbox->installDir()}, QString()));
        QCOMPARE(recovery.reports().first().outcome, InstallJournal::Recovery::Completed);
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("lib/a.so")), "new a");
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("fixed")), "fixed\n");
        QVERIFY(!QFileInfo::exists(journal));
    }

    // An "app" package without the messenger's installation cannot even be set up.
    void packageThatCannotBeSetUp()
    {
        offer({"alpha"});
        storePackage(0, {{"lib/a.so", "new a"}}, PackageSandbox::fileElement("lib", "a.so", "add"));
        QVERIFY(QFile::remove(sandbox->installed("wiro")));

        QCOMPARE(theRun().install(verifier), Outcome::PackageFailed);
        QVERIFY(theRun().failure().setUpFailed);
        QCOMPARE(theRun().failure().message, QStringLiteral("Cannot run update!"));
        QCOMPARE(theRun().rollBack(), Outcome::TakenBack);
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("lib/a.so")), "original a");
    }

    // A fix-up script that hangs is stopped after its wait, and the log says so.
    void hangingFixUpScriptIsStopped()
    {
        offer({"alpha"});
        storePackage(0, {{"lib/a.so", "new a"}}, PackageSandbox::fileElement("lib", "a.so", "add"));
        sandbox->writeFile(sandbox->installed("fix.sh"),
                           "echo started > \"$1/fix-started\"\nsleep 60\n");
        theRun().setScriptWait(300);

        QCOMPARE(theRun().install(verifier), Outcome::Installed);
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("fix-started")), "started\n");
        QVERIFY2(theRun().log().endsWith("The fix-up script did not finish in time and was "
                                         "stopped.\n"),
                 qPrintable(theRun().log()));
    }
};

QTEST_MAIN(TestInstallRun)
#include "tst_installrun.moc"
