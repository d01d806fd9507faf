/*
 * Drives PartialPackages over a PrivateDirectory that is emptied before each test. A package file
 * and its .resume record are planted, and holdMatching is given the list of packages a run wants.
 * takeHeld(index) then hands back the record for a list position, with the package found at
 * fileName(index). A record matches on link and sha256; an unsigned record matches on link alone,
 * and only when it carries a validator. Unmatched packages, packages without a record and leftover
 * held- files are removed. keepUnreached puts held packages back under package- names with their
 * records, so a following PartialPackages can take them over.
 */
#include "engine/PartialPackages.h"
#include "engine/PrivateDirectory.h"
#include "tests/support/PackageSandbox.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

// What a run keeps of a package that did not finish, and what a later run takes over: only the
// partial packages whose records name a link and seal it is offered, each for its own package.
class TestPartialPackages : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, so every test function reuses the same private directory
    // beneath it.
    QTemporaryDir temporary;
    PrivateDirectory directory;

    QString inDirectory(const QString &name) const { return directory.path() + name; }
    QStringList entries() const
    {
        // Hidden files are listed too, and the sort makes comparisons with expected lists
        // independent of directory order.
        QStringList names = QDir(directory.path()).entryList(QDir::Files | QDir::Hidden);
        names.sort();
        return names;
    }

private slots:
    // Runs before each test function; clearing the files means no record or package of an earlier
    // row can be taken over.
    void init()
    {
        QVERIFY(directory.open(temporary.path(), temporary.filePath("private")));
        QVERIFY(directory.lasts());
        for (const QString &name : directory.fileNames())
            directory.removeFile(name);
    }

    void takenOverOnlyWhereLinkAndSealMatch_data()
    {
        QTest::addColumn<QByteArray>("record");
        // The position in the holdMatching list for which takeHeld must return the record.
        QTest::addColumn<int>("heldFor"); // -1: removed
        // Builds the JSON of a record; the size is fixed at 40000, which the test reads back from
        // the held record.
        const auto record = [](const char *link, const char *validator, const char *sha256) {
            return "{\"link\":\"" + QByteArray(link) + "\",\"validator\":\"" + validator +
                   "\",\"size\":40000,\"sha256\":\"" + sha256 + "\"}";
        };
        QTest::newRow("the first package") << record("http://h/a.zip", "etag-1", "aa") << 0;
        QTest::newRow("the second package") << record("http://h/b.zip", "etag-1", "bb") << 1;
        QTest::newRow("another seal") << record("http://h/a.zip", "etag-1", "cc") << -1;
        QTest::newRow("another link") << record("http://h/c.zip", "etag-1", "aa") << -1;
        // An empty sha256 on both sides still matches when the record has a validator, as list
        // position 2 shows; the next row, with neither, is dropped.
        QTest::newRow("unsigned, with a validator") << record("http://h/u.zip", "etag-1", "") << 2;
        QTest::newRow("unsigned, without a validator") << record("http://h/u.zip", "", "") << -1;
        QTest::newRow("no record") << QByteArray("not a record") << -1;
        QTest::newRow("empty record") << QByteArray() << -1;
    }

    void takenOverOnlyWhereLinkAndSealMatch()
    {
        QFETCH(QByteArray, record);
        QFETCH(int, heldFor);
        PackageSandbox::writeFile(inDirectory("package-1.zip"), "first half");
        PackageSandbox::writeFile(inDirectory("package-1.resume"), record);
        // What no record names, and what an earlier run held and never put back, go.
        PackageSandbox::writeFile(inDirectory("package-2.zip"), "no record");
        PackageSandbox::writeFile(inDirectory("held-3.zip"), "left held");

        PartialPackages partials(directory);
        partials.holdMatching(
            {{"http://h/a.zip", "aa"}, {"http://h/b.zip", "bb"}, {"http://h/u.zip", ""}});
        // Every list position is asked, so a record must come back at its own index and at no
        // other.
        for (qsizetype index = 0; index < 3; ++index) {
            const std::optional<PartialPackages::Record> held = partials.takeHeld(index);
            QCOMPARE(held.has_value(), index == heldFor);
            if (!held)
                continue;
            QCOMPARE(held->size, qint64(40000));
            // The held bytes are found under the package name of that index, content unchanged.
            QCOMPARE(PackageSandbox::readFile(inDirectory(PartialPackages::fileName(index))),
                     "first half");
        }
        // Afterwards only the taken-over package is left: its record, the unrecorded package-2.zip
        // and held-3.zip are gone, and nothing at all stays when no row matched.
        QCOMPARE(entries(),
                 heldFor < 0 ? QStringList() : QStringList{PartialPackages::fileName(heldFor)});
    }

    // Held packages that the run did not reach stay for the next run, with their records.
    void unreachedPackagesStayForTheNextRun()
    {
        PackageSandbox::writeFile(inDirectory("package-2.zip"), "part of b");
        const PartialPackages::Record record{"http://h/b.zip", "etag-1", 100, "bb"};
        {
            PartialPackages partials(directory);
            QVERIFY(partials.writeRecord(1, record));
            partials.holdMatching({{"http://h/a.zip", "aa"}, {"http://h/b.zip", "bb"}});
            // The matching package is held as held-2.zip, named after its list position 1, and its
            // record no longer appears among the files.
            QCOMPARE(entries(), QStringList{"held-2.zip"});
            partials.keepUnreached();
        }
        QCOMPARE(entries(), (QStringList{"package-2.resume", "package-2.zip"}));
        PartialPackages next(directory);
        next.holdMatching({{"http://h/b.zip", "bb"}});
        const std::optional<PartialPackages::Record> held = next.takeHeld(0);
        QVERIFY(held);
        QCOMPARE(held->link, record.link);
        QCOMPARE(held->validator, record.validator);
        QCOMPARE(held->sha256, record.sha256);
        // Taken over at list position 0, the package now sits under fileName(0), and the record
        // file is gone again.
        QCOMPARE(entries(), QStringList{"package-1.zip"});
    }

    void recordsThatIdentifyNothingAreNotWritten()
    {
        PartialPackages partials(directory);
        QVERIFY(!partials.writeRecord(0, {"http://h/a.zip", "", 100, ""}));
        QCOMPARE(entries(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestPartialPackages)
#include "tst_partialpackages.moc"
