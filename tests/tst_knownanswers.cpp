#include "package/InstallJournal.h"
#include "package/InstallationState.h"
#include "package/TrustRecord.h"
#include "tests/support/PackageSandbox.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <sys/stat.h>

// The files an installation keeps, against fixed bytes: a journal, a record of installed
// updates or a trust record that an earlier updater wrote must read the same in every later one,
// and the recovery of a crash depends on every field standing where it stood.
class TestKnownAnswers : public QObject
{
    Q_OBJECT

private slots:
    void journalRecordsAndTrust()
    {
        QTemporaryDir temporary;
        const QString root = QDir::cleanPath(temporary.filePath("my install"));
        PackageSandbox::writeFile(root + "/lib/a.so", "old a");
        InstallJournal journal(InstallationState::journalPath(root));
        QCOMPARE(journal.root(root), 0);
        const QString staged = journal.newStagingDirectory(0);
        QVERIFY(!staged.isEmpty());
        PackageSandbox::writeFile(staged + "lib/a.so", "new a");
        PackageSandbox::writeFile(staged + "new dir/b c.txt", "new b");
        struct stat a
        {
        };
        struct stat b
        {
        };
        QVERIFY(::lstat(QFile::encodeName(staged + "lib/a.so").constData(), &a) == 0);
        QVERIFY(::lstat(QFile::encodeName(staged + "new dir/b c.txt").constData(), &b) == 0);
        using Step = InstallJournal::Step;
        const QList<Step> steps{
            {Step::MakeDirectory, 0, "new dir", QString(), 0, 0},
            {Step::MoveAside, 0, "lib/a.so", QString(), 0, 0},
            {Step::Place, 0, "lib/a.so", staged + "lib/a.so", a.st_dev, a.st_ino},
            {Step::Place, 0, "new dir/b c.txt", staged + "new dir/b c.txt", b.st_dev, b.st_ino}};
        Step failed;
        QVERIFY(journal.carryOut(steps, failed));
        InstallJournal::Completion completion;
        completion.records = {{0, "wiro\ncore\napp\n0123456789abcdef", 1765500000}};
        completion.trust.insert(0, TrustRecord::text({QByteArray(32, 'k')}, true));
        completion.fixUpDirectory = root;
        QCOMPARE(journal.commit(completion), InstallJournal::Commit::Committed);

        // Paths travel percent-encoded, so that a record is one line of fields split by blanks.
        QByteArray text = PackageSandbox::readFile(InstallationState::journalPath(root));
        // The staging area's name ends with a random part.
        const QByteArray stagingPrefix = "%2F.wiro-update-staging-";
        QByteArray random = text.mid(text.indexOf(stagingPrefix) + stagingPrefix.size());
        random.truncate(random.indexOf('\n'));
        const QByteArray encodedRoot = QUrl::toPercentEncoding(root);
        const QByteArray encodedStaged = QUrl::toPercentEncoding(staged);
        const QByteArray expected =
            "wiro-install-journal 2\n"
            "root 0 " +
            encodedRoot + ' ' + encodedRoot + stagingPrefix + random +
            "\n"
            "mkdir 0 new%20dir\n"
            "aside 0 lib%2Fa.so 0\n"
            "place 0 lib%2Fa.so " +
            QByteArray::number(quint64(a.st_dev)) + ' ' + QByteArray::number(quint64(a.st_ino)) +
            ' ' + encodedStaged +
            "lib%2Fa.so\n"
            "place 0 new%20dir%2Fb%20c.txt " +
            QByteArray::number(quint64(b.st_dev)) + ' ' + QByteArray::number(quint64(b.st_ino)) +
            ' ' + encodedStaged +
            "new%20dir%2Fb%20c.txt\n"
            "record 0 wiro%0Acore%0Aapp%0A0123456789abcdef 1765500000\n"
            "trust 0 "
            "wiro-trusted-keys%201%0Akey%20a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s%3D%0Asigned-"
            "texts%0A\n"
            "fixup " +
            encodedRoot +
            "\n"
            "commit\n";
        QCOMPARE(text, expected);

        QVERIFY(journal.complete({}));
        QCOMPARE(PackageSandbox::readFile(InstallationState::recordPath(root)),
                 QByteArray("{\n    \"wiro\\ncore\\napp\\n0123456789abcdef\": 1765500000\n}\n"));
        QCOMPARE(PackageSandbox::readFile(InstallationState::trustPath(root)),
                 QByteArray("wiro-trusted-keys 1\n"
                            "key a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=\n"
                            "signed-texts\n"));
        journal.finish();
    }

    // The tidy-up removes the staging area as it stands: one that was replaced by a link is
    // removed as a link, and what the link leads to is never entered.
    void stagingAreaReplacedByALinkIsRemovedAsALink()
    {
        QTemporaryDir temporary;
        const QString root = QDir::cleanPath(temporary.filePath("install"));
        PackageSandbox::writeFile(temporary.filePath("elsewhere/kept"), "kept");
        QVERIFY(QDir().mkpath(root));
        InstallJournal journal(InstallationState::journalPath(root));
        QCOMPARE(journal.root(root), 0);
        const QByteArray text = PackageSandbox::readFile(InstallationState::journalPath(root));
        QByteArray rootLine = text.mid(text.indexOf("root 0 "));
        rootLine.truncate(rootLine.indexOf('\n'));
        const QString staging = QUrl::fromPercentEncoding(rootLine.split(' ').at(3));
        QVERIFY(QDir(staging).removeRecursively());
        QVERIFY(QFile::link(temporary.filePath("elsewhere"), staging));

        journal.finish();
        QVERIFY(!QFileInfo(staging).isSymLink() && !QFileInfo::exists(staging));
        QCOMPARE(PackageSandbox::readFile(temporary.filePath("elsewhere/kept")), "kept");
        QVERIFY(!QFileInfo::exists(InstallationState::journalPath(root)));
    }
};

QTEST_GUILESS_MAIN(TestKnownAnswers)
#include "tst_knownanswers.moc"
