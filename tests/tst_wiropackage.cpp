#include "package/WiroUpdatePackage.h"
#include "tests/support/MessageBoxAnswerer.h"
#include "tests/support/PackageSandbox.h"
#include "tools/PackageBuilder.h"

#include <QDir>
#include <QProcess>
#include <QTest>

using Tree = QMap<QString, QString>;

class TestWiroPackage : public QObject
{
    Q_OBJECT

private:
    // The files below dir with their contents; directories and modes left out.
    static Tree contents(const QString &dir)
    {
        Tree files;
        const Tree tree = PackageSandbox::snapshot(dir);
        for (auto entry = tree.cbegin(); entry != tree.cend(); ++entry) {
            if (entry.value().startsWith(QStringLiteral("file ")))
                files.insert(entry.key(), QString::fromLatin1(
                                              PackageSandbox::readFile(dir + u'/' + entry.key())));
        }
        return files;
    }

    static PackageBuilder builder(const PackageSandbox &sandbox, const QString &source)
    {
        PackageBuilder builder;
        builder.project = QStringLiteral("wiro");
        builder.name = QStringLiteral("core");
        builder.type = QStringLiteral("app");
        builder.sourceDir = source;
        builder.output = sandbox.downloadDir() + QStringLiteral("core.zip");
        return builder;
    }

    static bool install(const PackageSandbox &sandbox)
    {
        const auto update = PackageSandbox::update("core");
        WiroUpdatePackage package(update.get(), sandbox.arguments());
        QString errorString;
        QStringList fileList;
        return package.install(sandbox.downloadDir(), errorString, fileList);
    }

private slots:
    void packageInstallsExactlyTheTree()
    {
        PackageSandbox sandbox;
        MessageBoxAnswerer answerer;
        const QString source = sandbox.path("source");
        for (const char *file : {"top.txt", ".hidden", "bin/wiro-core", "lib/libwiro.so.2",
                                 "share/doc/read me.txt", "share/café"})
            PackageSandbox::writeFile(source + u'/' + QString::fromUtf8(file),
                                      QByteArray("content of ") + file);
        sandbox.writeFile(sandbox.installed("lib/libwiro.so.2"), "former");
        sandbox.writeFile(sandbox.installed("old/obsolete.so"), "obsolete");
        sandbox.writeFile(sandbox.installed("kept.txt"), "kept");

        PackageBuilder package = builder(sandbox, source);
        package.removals = QStringList{"old/obsolete.so"};
        QVERIFY2(package.build(), qPrintable(package.errorString()));
        QVERIFY(install(sandbox));
        QVERIFY(answerer.boxes().isEmpty());

        Tree expected = contents(source);
        expected.insert("kept.txt", "kept");
        expected.insert("wiro", "#!/bin/sh\n");
        QCOMPARE(contents(sandbox.installDir()), expected);
    }

    // The publisher's commands as the README shows them: relative paths from the working
    // directory, the output's directory not yet there.
    void toolTakesRelativePaths()
    {
        PackageSandbox sandbox;
        MessageBoxAnswerer answerer;
        const QString work = sandbox.path("work");
        PackageSandbox::writeFile(work + QStringLiteral("/core-2.0/lib/libwirocore.so"),
                                  "core 2.0");
        PackageSandbox::writeFile(work + QStringLiteral("/core-2.0/share/read me.txt"), "read me");
        sandbox.writeFile(sandbox.installed("lib/obsolete.so"), "obsolete");

        QProcess tool;
        tool.setWorkingDirectory(work);
        tool.start(QStringLiteral(WIRO_PACKAGE_BINARY),
                   {"--project", "wiro", "--name", "core", "--type", "app", "--remove",
                    "lib/obsolete.so", "--out", "release/core.zip", "core-2.0/"});
        QVERIFY(tool.waitForFinished(30000));
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
        QVERIFY(QFile::rename(work + QStringLiteral("/release/core.zip"),
                              sandbox.downloadDir() + QStringLiteral("core.zip")));

        QVERIFY(install(sandbox));
        QVERIFY(answerer.boxes().isEmpty());
        const Tree expected{{"lib/libwirocore.so", "core 2.0"},
                            {"share/read me.txt", "read me"},
                            {"wiro", "#!/bin/sh\n"}};
        QCOMPARE(contents(sandbox.installDir()), expected);
    }

    void badInputIsRefused_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing source") << QString() << "no source"
                                        << "no such directory";
        QTest::newRow("unknown type") << "a.txt"
                                      << "type theme"
                                      << "unknown type \"theme\"";
        QTest::newRow("backslash in a name")
            << "a\\b.txt" << QString() << "file name the installer refuses: a\\b.txt";
        QTest::newRow("name outside Latin-1")
            << "żółw.txt" << QString() << "file name the installer refuses: żółw.txt";
        QTest::newRow("path of 256 bytes")
            << "d/" + QString(254, u'n') << QString() << "longer than 255 bytes";
        QTest::newRow("reserved name")
            << "wiro_core_app.so" << QString() << "are removed, never installed";
        QTest::newRow("file named like the manifest")
            << "core.xml" << QString() << "named like the manifest: core.xml";
        QTest::newRow("removal leaving the installation")
            << "a.txt"
            << "remove ../x"
            << "path to remove name the installer refuses: ../x";
        QTest::newRow("archive not named .zip") << "a.txt"
                                                << "out core.tar"
                                                << "must end with .zip";
    }

    void badInputIsRefused()
    {
        QFETCH(QString, file);
        QFETCH(QString, setting);
        QFETCH(QString, message);
        PackageSandbox sandbox;
        const QString source = sandbox.path("source");
        QVERIFY(QDir().mkpath(source));
        if (!file.isEmpty()) {
            QVERIFY(QDir().mkpath(QFileInfo(source + u'/' + file).path()));
            QFile created(source + u'/' + file);
            QVERIFY(created.open(QIODevice::WriteOnly));
        }
        PackageBuilder package = builder(sandbox, source);
        if (setting == QStringLiteral("no source"))
            package.sourceDir = sandbox.path("nothing");
        if (setting.startsWith(QStringLiteral("type ")))
            package.type = setting.mid(5);
        if (setting.startsWith(QStringLiteral("remove ")))
            package.removals = QStringList{setting.mid(7)};
        if (setting.startsWith(QStringLiteral("out ")))
            package.output = sandbox.downloadDir() + setting.mid(4);

        QVERIFY(!package.build());
        QVERIFY2(package.errorString().contains(message), qPrintable(package.errorString()));
        QCOMPARE(QDir(sandbox.downloadDir()).entryList(QDir::Files), QStringList());
    }
};

QTEST_MAIN(TestWiroPackage)
#include "tst_wiropackage.moc"
