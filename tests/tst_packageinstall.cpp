#include "package/WiroUpdatePackage.h"
#include "tests/support/MessageBoxAnswerer.h"
#include "tests/support/PackageSandbox.h"
#include "tests/support/TestArchive.h"

#include <QDir>
#include <QTest>

#include <sys/resource.h>

#include <csignal>
#include <memory>

using Entry = PackageSandbox::Entry;
using Tree = QMap<QString, QString>;

class TestPackageInstall : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<PackageSandbox> sandbox;
    std::unique_ptr<MessageBoxAnswerer> answerer;
    QStringList fileList;
    QString errorString;

    bool install(WiroUpdatePackage &package)
    {
        return package.install(sandbox->downloadDir(), errorString, fileList);
    }

    QStringList messages() const
    {
        QStringList texts;
        for (const MessageBoxAnswerer::Box &box : answerer->boxes()) {
            if (box.title == QStringLiteral("Update") && box.icon == QMessageBox::Critical)
                texts << box.text;
        }
        return texts;
    }

    QString extracted(const QString &component, const QString &relative) const
    {
        return sandbox->downloadDir() + u'/' + component + u'/' + relative;
    }

private slots:
    void init()
    {
        sandbox = std::make_unique<PackageSandbox>();
        answerer = std::make_unique<MessageBoxAnswerer>();
        fileList.clear();
        errorString = QStringLiteral("untouched");
    }

    void cleanup()
    {
        answerer.reset();
        sandbox.reset();
    }

    void installsThePackage()
    {
        const auto update = PackageSandbox::update("abc");
        sandbox->writeFile(sandbox->installed("lib/x.so"), "old x");
        QVERIFY(sandbox->writeArchive(
            *update, {{"abc.xml", PackageSandbox::manifest(
                                      *update, PackageSandbox::fileElement("lib", "x.so", "add"))},
                      {"lib/", {}},
                      {"lib/x.so", "new x"},
                      {"docs/readme", "not in the manifest"}}));

        WiroUpdatePackage package(update.get(), sandbox->arguments());
        QVERIFY(install(package));

        QVERIFY(messages().isEmpty());
        QCOMPARE(fileList, (QStringList{" - lib/x.so", " - docs/readme"}));
        QCOMPARE(errorString, QStringLiteral("untouched"));
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("lib/x.so")), "new x");
        QCOMPARE(int(QFileInfo(sandbox->installed("lib/x.so")).permissions()), 0x7755);
        QVERIFY(!QFileInfo::exists(sandbox->installed("docs")));
        QCOMPARE(package.getBackupDirs(), QStringList{"lib"});
        QCOMPARE(package.getBackupFiles(), QStringList{"lib/x.so"});
        QCOMPARE(PackageSandbox::readFile(package.getUnwindDir() + "lib/x.so"), "old x");
        QCOMPARE(PackageSandbox::readFile(extracted("abc", "docs/readme")), "not in the manifest");
        QVERIFY(QFileInfo(extracted("abc", "lib")).isDir());
    }

    void installedFilesTakeTheDirectorysPermissions_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("0755") << 0x7755;
        QTest::newRow("0750") << 0x7750;
        QTest::newRow("0700") << 0x7700;
    }

    void installedFilesTakeTheDirectorysPermissions()
    {
        QFETCH(int, mode);
        QVERIFY(QFile::setPermissions(sandbox->installDir(), QFile::Permissions(mode)));
        const auto update = PackageSandbox::update("abc");
        QVERIFY(sandbox->writeArchive(
            *update, {{"abc.xml", PackageSandbox::manifest(
                                      *update, PackageSandbox::fileElement("", "new", "add"))},
                      {"new", "content"}}));
        WiroUpdatePackage package(update.get(), sandbox->arguments());
        QVERIFY(install(package));
        QCOMPARE(int(QFileInfo(sandbox->installed("new")).permissions()), mode);
    }

    void manifestElements_data()
    {
        QTest::addColumn<Tree>("before");
        QTest::addColumn<QByteArray>("elements");
        QTest::addColumn<Tree>("after");
        QTest::addColumn<QStringList>("backups");

        const QString old = QStringLiteral("file old mode 6644");
        const QString fresh = QStringLiteral("file new mode 7755");
        const Tree one{{"lib", "directory"}, {"lib/a", old}};
        auto element = &PackageSandbox::fileElement;

        QTest::newRow("add replaces")
            << one << element("lib", "a", "add") << Tree{{"lib", "directory"}, {"lib/a", fresh}}
            << QStringList{"lib/a"};
        QTest::newRow("add creates, with its directories")
            << Tree{} << element("lib/deep", "a", "add")
            << Tree{{"lib", "directory"}, {"lib/deep", "directory"}, {"lib/deep/a", fresh}}
            << QStringList{};
        QTest::newRow("remove") << one << element("lib", "a", "remove")
                                << Tree{{"lib", "directory"}} << QStringList{"lib/a"};
        QTest::newRow("remove of nothing") << Tree{} << element("lib", "a", "remove") << Tree{}
                                           << QStringList{};
        QTest::newRow("upper-case ADD") << one << element("lib", "a", "ADD")
                                        << Tree{{"lib", "directory"}, {"lib/a", fresh}}
                                        << QStringList{"lib/a"};
        QTest::newRow("mixed-case Remove") << one << element("lib", "a", "Remove")
                                           << Tree{{"lib", "directory"}} << QStringList{"lib/a"};
        QTest::newRow("unknown action backs up only")
            << one << element("lib", "a", "patch") << one << QStringList{"lib/a"};
        QTest::newRow("no action backs up only")
            << one << QByteArray("<file path='lib' name='a'/>") << one << QStringList{"lib/a"};
        QTest::newRow("same file twice")
            << one << element("lib", "a", "add") + element("lib", "a", "add")
            << Tree{{"lib", "directory"}, {"lib/a", fresh}} << QStringList{"lib/a", "lib/a"};
        QTest::newRow("name with the component's prefix is removed, not installed")
            << Tree{{"wiro_abc_app.so", old}} << element("", "wiro_abc_app.so", "add") << Tree{}
            << QStringList{"/wiro_abc_app.so"};
        QTest::newRow("prefix is case-sensitive")
            << Tree{} << element("", "Wiro_abc_app.so", "add")
            << Tree{{"Wiro_abc_app.so", fresh}} << QStringList{};
        QTest::newRow("file at the top")
            << Tree{} << element("", "top", "add") << Tree{{"top", fresh}} << QStringList{};
        QTest::newRow("elements nested anywhere count")
            << Tree{} << "<group><deeper>" + element("", "top", "add") + "</deeper></group>"
            << Tree{{"top", fresh}} << QStringList{};
    }

    void manifestElements()
    {
        QFETCH(Tree, before);
        QFETCH(QByteArray, elements);
        QFETCH(Tree, after);
        QFETCH(QStringList, backups);
        for (auto file = before.cbegin(); file != before.cend(); ++file) {
            if (file.value().startsWith(QStringLiteral("file ")))
                sandbox->writeFile(sandbox->installed(file.key()), "old");
        }
        const auto update = PackageSandbox::update("abc");
        QVERIFY(sandbox->writeArchive(
            *update, {{"abc.xml", PackageSandbox::manifest(*update, elements)},
                      {"lib/a", "new"},
                      {"lib/deep/a", "new"},
                      {"wiro_abc_app.so", "new"},
                      {"Wiro_abc_app.so", "new"},
                      {"top", "new"}}));

        WiroUpdatePackage package(update.get(), sandbox->arguments());
        QVERIFY(install(package));
        QVERIFY(messages().isEmpty());
        after.insert(QStringLiteral("wiro"), QStringLiteral("file #!/bin/sh\n mode 6644"));
        QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), after);
        QCOMPARE(package.getBackupFiles(), backups);
        for (const QString &backup : backups)
            QCOMPARE(PackageSandbox::readFile(package.getUnwindDir() + backup), "old");
    }
};

QTEST_MAIN(TestPackageInstall)
#include "tst_packageinstall.moc"
