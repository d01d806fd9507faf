/*
 * Checks what WiroUpdatePackage decides when it is built, before any installation. This covers the
 * installation directory it picks from the package type, the command-line arguments and a
 * messenger file named wiro, and also the permissions it reads and the archive base it derives
 * from the update's link. Each test makes its own PackageSandbox and an Update, then inspects the
 * getters of a package built from them. setUpFailures also shows that a package that is not set up
 * refuses install with a fixed message and lists no files.
 */
#include "package/WiroUpdatePackage.h"
#include "tests/support/PackageSandbox.h"

#include <QTest>

class TestPackageSetup : public QObject
{
    Q_OBJECT

private slots:
    void installDirectory_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QStringList>("arguments");
        // Whether the file wiro stays in the sandbox's installation directory; rows with false
        // delete it first.
        QTest::addColumn<bool>("withMessenger");
        // Empty: the package has no installation directory (install refuses it).
        QTest::addColumn<QString>("expected");

        // The tokens <dir> and <home> are replaced with sandbox paths in the test, since those
        // exist only once the sandbox is made.
        QTest::newRow("root after other arguments")
            << QByteArray("app") << QStringList{"updater", "-x", "-root", "<dir>"} << true
            << "<dir>";
        // Only the first -root counts; the second, /b, is ignored.
        QTest::newRow("first root counts")
            << QByteArray("app") << QStringList{"updater", "-root", "<dir>", "-root", "/b"} << true
            << "<dir>";
        // A plugin always goes under .Wiro/plugins/ in the home directory, with or without -root
        // or the messenger.
        QTest::newRow("plugin ignores root")
            << QByteArray("plugin") << QStringList{"updater", "-root", "<dir>"} << true << "<home>";
        QTest::newRow("plugin without root")
            << QByteArray("plugin") << QStringList{"updater"} << false << "<home>";
        // The type is matched case-sensitively, so App gives no directory, yet the package still
        // reports itself set up.
        QTest::newRow("type in another case")
            << QByteArray("App") << QStringList{"updater", "-root", "<dir>"} << true << QString();
        QTest::newRow("unknown type")
            << QByteArray("theme") << QStringList{"updater", "-root", "<dir>"} << true << QString();
    }

    void installDirectory()
    {
        QFETCH(QByteArray, type);
        QFETCH(QStringList, arguments);
        QFETCH(bool, withMessenger);
        QFETCH(QString, expected);
        PackageSandbox sandbox;
        if (!withMessenger)
            QVERIFY(QFile::remove(sandbox.installDir() + QStringLiteral("/wiro")));
        // replaceInStrings substitutes the token inside every argument.
        arguments.replaceInStrings(QStringLiteral("<dir>"), sandbox.installDir());
        expected.replace(QStringLiteral("<dir>"), sandbox.installDir());
        expected.replace(QStringLiteral("<home>"), sandbox.homeDir() + "/.Wiro/plugins/");

        const std::unique_ptr<Update> update = PackageSandbox::update("core", type);
        WiroUpdatePackage package(update.get(), arguments, sandbox.homeDir());
        // Every row, even those with no directory, expects the package to be set up.
        QVERIFY(package.isSetUp());
        QCOMPARE(package.getInstallDir(), expected);
    }

    // An "app" package needs "-root" followed by a directory that holds the messenger.
    void setUpFailures_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("withMessenger");
        // A -root with nothing after it gives no directory.
        QTest::newRow("root is the last argument") << QStringList{"updater", "-q", "-root"} << true;
        QTest::newRow("no root") << QStringList{"updater", "-q"} << true;
        QTest::newRow("no wiro in the directory")
            << QStringList{"updater", "-root", "<dir>"} << false;
        // The option name is matched exactly, so -ROOT is not -root.
        QTest::newRow("root must match exactly")
            << QStringList{"updater", "-ROOT", "<dir>"} << true;
    }

    void setUpFailures()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, withMessenger);
        PackageSandbox sandbox;
        if (!withMessenger)
            QVERIFY(QFile::remove(sandbox.installDir() + QStringLiteral("/wiro")));
        arguments.replaceInStrings(QStringLiteral("<dir>"), sandbox.installDir());

        const std::unique_ptr<Update> update = PackageSandbox::update("core");
        WiroUpdatePackage package(update.get(), arguments, sandbox.homeDir());
        QVERIFY(!package.isSetUp());
        // A package that is not set up reports no permissions at all.
        QCOMPARE(package.getPermissions(), QFile::Permissions());
        // Nothing is installed, whatever the archive holds.
        QVERIFY(sandbox.writeArchive(
            *update, {{"core.xml", PackageSandbox::manifest(
                                       *update, PackageSandbox::fileElement("", "x", "add"))},
                      {"x", "new"}}));
        QStringList fileList;
        // install refuses even though the archive and its manifest are complete.
        QVERIFY(!package.install(sandbox.downloadDir(), fileList));
        QCOMPARE(package.errorString(), QStringLiteral("Cannot run update!"));
        QVERIFY(fileList.isEmpty());
    }

    void permissionsOfTheInstallDirectory()
    {
        PackageSandbox sandbox;
        const std::unique_ptr<Update> update = PackageSandbox::update("core");
        WiroUpdatePackage package(update.get(), sandbox.arguments(), sandbox.homeDir());
        // A 0755 directory of the current user.
        QCOMPARE(int(package.getPermissions()), 0x7755);
    }

    void archiveBase_data()
    {
        QTest::addColumn<QByteArray>("link");
        QTest::addColumn<QString>("expected");
        // The expected value is the decoded URL path with its last four characters dropped, so
        // /files/abc.zip gives /files/abc.
        QTest::newRow("plain") << QByteArray("http://h/files/abc.zip") << "/files/abc";
        // Query, fragment and port are not part of the path, so they never reach the base.
        QTest::newRow("query and fragment") << QByteArray("http://h/abc.zip?v=2#x") << "/abc";
        QTest::newRow("port") << QByteArray("http://h:8080/abc.zip") << "/abc";
        QTest::newRow("encoded") << QByteArray("http://h/a%20b.zip") << "/a b";
        // A path of four characters or fewer gives an empty base.
        QTest::newRow("four characters") << QByteArray("http://h/abc") << "";
        QTest::newRow("short") << QByteArray("http://h/ab") << "";
    }

    void archiveBase()
    {
        QFETCH(QByteArray, link);
        QFETCH(QString, expected);
        PackageSandbox sandbox;
        const std::unique_ptr<Update> update = PackageSandbox::update("abc", "plugin", link);
        // No arguments are passed; only the link matters to the archive base.
        WiroUpdatePackage package(update.get(), {}, sandbox.homeDir());
        QCOMPARE(package.getArchiveBase(), expected);
    }
};

QTEST_MAIN(TestPackageSetup)
#include "tst_packagesetup.moc"
