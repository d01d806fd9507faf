/*
 * Checks how PackagePatches reads the patch entries of a manifest, and how it decides whether the
 * installed files still match the bases those patches expect. fromManifest feeds one element
 * inside a package root through a QXmlStreamReader. It then flattens each returned File into one
 * "path base result" string, so a whole row compares as a string list. basesStand builds a small
 * installation in a temporary directory, with one kind of entry at lib/a.so per row, and checks
 * the verdict through a ConfinedDirectory rooted there.
 */
#include "formats/ConfinedDirectory.h"
#include "formats/Sha256.h"
#include "package/PackagePatches.h"
#include "tests/support/PackageSandbox.h"

#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

// The patched files of a delta package as its manifest names them, and whether the installation
// holds what each patch was made for.
class TestPackagePatches : public QObject
{
    Q_OBJECT

private slots:
    void fromManifest_data()
    {
        QTest::addColumn<QByteArray>("element");
        // Each expected entry is the relative path, the base hash and the result hash joined by
        // single spaces; an empty list means the element yields no patch.
        QTest::addColumn<QStringList>("files"); // "path base result"
        // The hashes come back in lower case: 'AB' and 'Cd' are read as ab and cd.
        QTest::newRow("a patch") << QByteArray("<file path='lib' name='a.so' action='patch' "
                                               "base='AB' result='Cd'/>")
                                 << QStringList{"lib/a.so ab cd"};
        QTest::newRow("the action in capitals")
            << QByteArray("<file path='lib' name='a.so' action='PATCH' base='ab' result='cd'/>")
            << QStringList{"lib/a.so ab cd"};
        // Only a patch action gives an entry.
        QTest::newRow("an add") << QByteArray("<file path='lib' name='a.so' action='add'/>")
                                << QStringList();
        // '//lib//' and './a.so' join into the plain relative path lib/a.so.
        QTest::newRow("leading and doubled separators")
            << QByteArray("<file path='//lib//' name='./a.so' action='patch' base='ab' "
                          "result='cd'/>")
            << QStringList{"lib/a.so ab cd"};
        // A path of '..' gives no entry at all rather than a climbing path.
        QTest::newRow("a name that climbs, left to the planning")
            << QByteArray("<file path='..' name='a.so' action='patch' base='ab' result='cd'/>")
            << QStringList();
        QTest::newRow("another element") << QByteArray("<patch path='lib' name='a.so' "
                                                       "action='patch' base='ab' result='cd'/>")
                                         << QStringList();
        // An empty path leaves just the name, and a missing result comes back empty, hence the
        // trailing space.
        QTest::newRow("no result")
            << QByteArray("<file path='' name='a.so' action='patch' base='ab'/>")
            << QStringList{"a.so ab "};
    }

    void fromManifest()
    {
        QFETCH(QByteArray, element);
        QFETCH(QStringList, files);
        // Wraps the element in a package root, as a manifest would hold it.
        QXmlStreamReader manifest("<package project='wiro' name='core' type='app'>" + element +
                                  "</package>");
        QStringList read;
        for (const PackagePatches::File &file : PackagePatches::fromManifest(manifest))
            read << file.relative + u' ' + QString::fromLatin1(file.baseSha256) + u' ' +
                        QString::fromLatin1(file.resultSha256);
        QCOMPARE(read, files);
    }

    // A patch applies only to the very file it was made for: a regular file with its bytes.
    void basesStand_data()
    {
        QTest::addColumn<QString>("installed");
        QTest::addColumn<bool>("stands");
        QTest::newRow("the base") << "base" << true;
        QTest::newRow("other bytes") << "other" << false;
        QTest::newRow("missing") << "missing" << false;
        QTest::newRow("a link to the base") << "link" << false;
        QTest::newRow("a directory") << "directory" << false;
    }

    void basesStand()
    {
        QFETCH(QString, installed);
        QFETCH(bool, stands);
        QTemporaryDir root;
        const QByteArray base = "the installed library";
        // A second regular file with the same bytes gives the link row a target whose content
        // matches the base, so only its being a link can fail it.
        PackageSandbox::writeFile(root.filePath("elsewhere"), base);
        const QString path = root.filePath("lib/a.so");
        // Only four cases write anything; the "missing" row falls through every branch and leaves
        // lib/a.so absent.
        if (installed == "base")
            PackageSandbox::writeFile(path, base);
        else if (installed == "other")
            PackageSandbox::writeFile(path, "changed by hand");
        else if (installed == "link")
            QVERIFY(QDir().mkpath(root.filePath("lib")) &&
                    QFile::link(root.filePath("elsewhere"), path));
        else if (installed == "directory")
            QVERIFY(QDir().mkpath(path));
        // The base hash is the SHA-256 hex of the bytes the "base" row writes, so only that row
        // holds the expected file.
        const QList<PackagePatches::File> files{{"lib/a.so", Sha256::hexOf(base), "ab"}};
        QCOMPARE(PackagePatches::basesStand(files, ConfinedDirectory(root.path())), stands);
        // An empty list stands, with nothing to check.
        QVERIFY(PackagePatches::basesStand({}, ConfinedDirectory(root.path())));
    }
};

// Runs with a core application object and no GUI.
QTEST_GUILESS_MAIN(TestPackagePatches)
#include "tst_packagepatches.moc"
