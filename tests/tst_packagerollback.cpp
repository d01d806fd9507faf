/*
 * Exercises the rollback of WiroUpdatePackage: each test installs a package from a sandboxed
 * archive into a prepared installation, then calls unwind and compares snapshots of the tree. A
 * fresh PackageSandbox, Update and package serve every test, with init seeding lib/a, lib/b and a
 * reserved file, and cleanup dropping them in reverse order. Several tests tamper with the
 * installed tree or with the run's backups between install and unwind, to check what a rollback
 * keeps and what it reports through getUnrestored. The last three tests check that removeDir
 * deletes files and links under a tree while leaving directories, special files and link targets
 * in place.
 */
#include "package/WiroUpdatePackage.h"
#include "package/removeDir.h"
#include "tests/support/PackageSandbox.h"

#include <QDir>
#include <QTest>

#include <sys/stat.h>

#include <memory>

using Tree = QMap<QString, QString>;

class TestPackageRollback : public QObject
{
    Q_OBJECT

private:
    // Made anew in init and dropped in cleanup, so each test starts from its own directories.
    std::unique_ptr<PackageSandbox> sandbox;
    std::unique_ptr<Update> update;
    // Built in install or by the test itself; unwind always acts on the latest one.
    std::unique_ptr<WiroUpdatePackage> package;

    // Installs the package "abc" with these manifest elements; its archive carries the payload
    // files "lib/a", "lib/b", "deep/new/x", "n", "lib/n" and "wiro_abc_app.x".
    bool install(const QByteArray &elements)
    {
        // Each call starts from a new Update for the package abc.
        update = PackageSandbox::update("abc");
        // A failed archive write aborts the whole test program through qFatal, since no row could
        // be judged without the archive.
        if (!sandbox->writeArchive(*update,
                                   {{"abc.xml", PackageSandbox::manifest(*update, elements)},
                                    {"lib/a", "new a"},
                                    {"lib/b", "new b"},
                                    {"deep/new/x", "new x"},
                                    {"n", "new n"},
                                    {"lib/n", "new lib/n"},
                                    {"wiro_abc_app.x", "new reserved"},
                                    {"alias", "new alias"},
                                    {"dangling", "new dangling"},
                                    {"old/x", "new old/x"}}))
            qFatal("cannot write the archive");
        package = std::make_unique<WiroUpdatePackage>(update.get(), sandbox->arguments(),
                                                      sandbox->homeDir());
        // The list of installed files is filled by install but not checked by these tests.
        QStringList fileList;
        return package->install(sandbox->downloadDir(), fileList);
    }

    // Rolls back whatever the last install did, given the same download directory as install.
    bool unwind() { return package->unwind(sandbox->downloadDir()); }

    void writeInstalled(const QString &relative, const QByteArray &content)
    {
        sandbox->writeFile(sandbox->installed(relative), content);
    }

private slots:
    void init()
    {
        sandbox = std::make_unique<PackageSandbox>();
        // Every test starts from lib/a, lib/b and the reserved wiro_abc_app.x, each holding old
        // content.
        writeInstalled("lib/a", "old a");
        writeInstalled("lib/b", "old b");
        writeInstalled("wiro_abc_app.x", "old reserved");
        // lib/b gets owner-only read, write and execute, so a replaced lib/b has a specific mode
        // for the rollback to bring back.
        QVERIFY(QFile::setPermissions(sandbox->installed("lib/b"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void cleanup()
    {
        package.reset();
        update.reset();
        sandbox.reset();
    }

    void rollbackRestoresTheFormerTree_data()
    {
        QTest::addColumn<QByteArray>("elements");
        QTest::addColumn<bool>("installFails");
        // Called as element(path, name, action), each call gives one file element; a sequence
        // concatenates several of them.
        auto element = &PackageSandbox::fileElement;
        const QList<std::pair<const char *, QByteArray>> sequences{
            {"replace", element("lib", "a", "add")},
            {"remove", element("lib", "a", "remove")},
            {"new file in new directories", element("deep/new", "x", "add")},
            {"new file in an existing directory",
             element("", "n", "add") + element("lib", "n", "add")},
            {"remove then add of an existing file",
             element("lib", "a", "remove") + element("lib", "a", "add")},
            {"add then remove of an existing file",
             element("lib", "a", "add") + element("lib", "a", "remove")},
            {"add twice of a new file", element("", "n", "add") + element("", "n", "add")},
            {"add then remove of a new file", element("", "n", "add") + element("", "n", "remove")},
            {"remove, add, remove of a new file",
             element("", "n", "remove") + element("", "n", "add") + element("", "n", "remove")},
            {"one file in two spellings", element("lib", "b", "add") +
                                              element("./lib/", "b", "remove") +
                                              element("//lib", "b", "add")},
            {"reserved name removed", element("", "wiro_abc_app.x", "add")},
            {"mode of a replaced file", element("lib", "b", "add")},
            {"everything at once", element("lib", "a", "add") + element("lib", "b", "remove") +
                                       element("deep/new", "x", "add") + element("", "n", "add") +
                                       element("", "wiro_abc_app.x", "add") +
                                       element("", "n", "add")},
        };
        // Every sequence yields two rows, so a rollback is checked after both a complete and a
        // failed installation.
        for (const auto &[name, elements] : sequences) {
            QTest::addRow("%s", name) << elements << false;
            // A payload the archive lacks makes the installation fail at its end.
            QTest::addRow("%s, then a failure", name)
                << elements + element("lib", "missing", "add") << true;
        }
    }

    void rollbackRestoresTheFormerTree()
    {
        QFETCH(QByteArray, elements);
        QFETCH(bool, installFails);
        const Tree before = PackageSandbox::snapshot(sandbox->installDir());
        // A row expects install to succeed exactly when it is not a failure row.
        QCOMPARE(install(elements), !installFails);
        // unwind has to succeed after a failed install as well, and leave the tree equal to the
        // first snapshot.
        QVERIFY(unwind());
        QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), before);
    }

    // Links stand for themselves and are never followed, and steps come back in exact reverse
    // order, whatever the manifest does; names that climb are refused before anything changes.
    void linksAndOrderComeBack_data()
    {
        QTest::addColumn<QByteArray>("elements");
        QTest::addColumn<bool>("installs");
        auto element = &PackageSandbox::fileElement;
        QTest::newRow("link to a directory, removed") << element("", "linked", "remove") << true;
        QTest::newRow("link to a file, kept") << element("", "alias", "keep") << true;
        QTest::newRow("link to a file, replaced") << element("", "alias", "add") << true;
        QTest::newRow("link to a file, removed") << element("", "alias", "remove") << true;
        QTest::newRow("dangling link, replaced") << element("", "dangling", "add") << true;
        QTest::newRow("a file removed, then a directory in its place")
            << element("", "old", "remove") + element("old", "x", "add") << true;
        // The name x/.. climbs back out of its own segment, and the row expects install to fail.
        QTest::newRow("dot-dot after the messenger") << element("wiro", "x/..", "remove") << false;
        // docs/../old resolves to old, a real file, yet the climbing name is enough for the row to
        // expect failure.
        QTest::newRow("dot-dot into a sibling") << element("docs", "../old", "keep") << false;
    }

    void linksAndOrderComeBack()
    {
        QFETCH(QByteArray, elements);
        QFETCH(bool, installs);
        // Besides the init files, the tree gets a plain file old and three links: linked to a
        // directory outside the installation, alias to lib/a by a relative target, and dangling to
        // a target that does not exist.
        writeInstalled("old", "old file");
        sandbox->writeFile(sandbox->path("outside/kept"), "outside");
        QVERIFY(QFile::link(sandbox->path("outside"), sandbox->installed("linked")));
        QVERIFY(QFile::link("lib/a", sandbox->installed("alias")));
        QVERIFY(QFile::link("nowhere", sandbox->installed("dangling")));
        const Tree before = PackageSandbox::snapshot(sandbox->installDir());
        // The outside tree is snapshotted as well, so a step that followed linked would show as a
        // change there after install or after unwind.
        const Tree outside = PackageSandbox::snapshot(sandbox->path("outside"));

        QCOMPARE(install(elements), installs);
        QCOMPARE(PackageSandbox::snapshot(sandbox->path("outside")), outside);
        // On failure, the message lists the paths unwind could not restore, joined by commas.
        QVERIFY2(unwind(), qPrintable(package->getUnrestored().join(u',')));
        // Refused installs must roll back to the same tree as accepted ones.
        QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), before);
        QCOMPARE(PackageSandbox::snapshot(sandbox->path("outside")), outside);
    }

    // With no install run, unwind must find nothing to undo and still report success.
    void freshPackageRestoresNothing()
    {
        update = PackageSandbox::update("abc");
        package = std::make_unique<WiroUpdatePackage>(update.get(), sandbox->arguments(),
                                                      sandbox->homeDir());
        const Tree before = PackageSandbox::snapshot(sandbox->installDir());
        QVERIFY(unwind());
        QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), before);
    }

    void vanishedDirectoryIsMadeAgain()
    {
        const Tree before = PackageSandbox::snapshot(sandbox->installDir());
        QVERIFY(install(PackageSandbox::fileElement("lib", "a", "add")));
        // The whole lib directory disappears between install and unwind, lib/a and lib/b with it.
        QVERIFY(QDir(sandbox->installed("lib")).removeRecursively());
        // unwind still succeeds, and lib/a comes back, so lib has to be made again to hold it.
        QVERIFY(unwind());
        const Tree after = PackageSandbox::snapshot(sandbox->installDir());
        // lib/b was never part of the package: it stays gone.
        QCOMPARE(after.value(QStringLiteral("lib/a")), before.value(QStringLiteral("lib/a")));
        QVERIFY(!after.contains(QStringLiteral("lib/b")));
    }

    void unrestorableBackupLeavesTheFileAsItStands_data()
    {
        QTest::addColumn<bool>("asDirectory");
        QTest::newRow("backup missing") << false;
        QTest::newRow("backup unreadable") << true;
    }

    void unrestorableBackupLeavesTheFileAsItStands()
    {
        QFETCH(bool, asDirectory);
        // Both files are replaced, so the run holds two backups and unwind has more than one to
        // restore.
        QVERIFY(install(PackageSandbox::fileElement("lib", "a", "add") +
                        PackageSandbox::fileElement("lib", "b", "add")));
        // lib/a was the first file moved aside.
        const QString backup = PackageSandbox::stagingArea(sandbox->installDir()) + "/backups/0";
        // Reading the backup confirms the numbering before that backup is broken.
        QCOMPARE(PackageSandbox::readFile(backup), "old a");
        QVERIFY(QFile::remove(backup));
        // In the unreadable row, a directory takes the backup's name, so no file can be read from
        // it.
        if (asDirectory)
            QVERIFY(QDir().mkpath(backup));

        // A single lost backup makes the whole unwind report failure.
        QVERIFY(!unwind());
        // getUnrestored holds absolute installed paths; here it holds only lib/a.
        QCOMPARE(package->getUnrestored(), QStringList{sandbox->installed("lib/a")});
        // lib/a keeps the run's content rather than being removed.
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("lib/a")), "new a");
        // The other backups are restored all the same.
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("lib/b")), "old b");
    }

    // A rollback puts a backup back only where nothing stands or the run's own file stands:
    // what came in its place after the run placed it (another file, a directory, a link) is
    // kept and named, and everything else is taken back.
    void rollbackKeepsWhatCameAfterTheRun_data()
    {
        QTest::addColumn<QString>("replacement");
        QTest::addColumn<bool>("restored");
        QTest::newRow("the run's file changed in place") << "in place" << true;
        QTest::newRow("the run's file removed") << "removed" << true;
        QTest::newRow("another file") << "file" << false;
        QTest::newRow("a directory") << "directory" << false;
        QTest::newRow("a link") << "link" << false;
    }

    void rollbackKeepsWhatCameAfterTheRun()
    {
        QFETCH(QString, replacement);
        QFETCH(bool, restored);
        QVERIFY(install(PackageSandbox::fileElement("lib", "a", "add") +
                        PackageSandbox::fileElement("lib", "b", "add")));
        const QString placed = sandbox->installed("lib/a");
        QCOMPARE(PackageSandbox::readFile(placed), "new a");
        // Writing three bytes into the open file turns "new a" into "NEW a" without replacing the
        // file, so it still counts as the one the run placed.
        if (replacement == "in place") {
            QFile file(placed);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.write("NEW") == 3);
        } else {
            // Every other row removes the placed file; "removed" leaves the path empty, and the
            // rest then put something new there.
            QVERIFY(QFile::remove(placed));
        }
        if (replacement == "file")
            writeInstalled("lib/a", "written after the run");
        else if (replacement == "directory")
            QVERIFY(QDir().mkpath(placed + "/inside"));
        else if (replacement == "link")
            QVERIFY(QFile::link("b", placed));
        // Snapshot of what stands after the tampering, to compare against what unwind leaves.
        const Tree changed = PackageSandbox::snapshot(sandbox->installDir());

        QCOMPARE(unwind(), restored);
        const Tree after = PackageSandbox::snapshot(sandbox->installDir());
        // lib/b is restored in every row, whatever happens to lib/a.
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("lib/b")), "old b");
        if (restored) {
            QCOMPARE(PackageSandbox::readFile(placed), "old a");
            return;
        }
        QCOMPARE(package->getUnrestored(), QStringList{placed});
        // Every entry under lib/a, including lib/a/inside in the directory row, must stand after
        // unwind exactly as it stood before.
        for (auto entry = changed.cbegin(); entry != changed.cend(); ++entry) {
            if (entry.key().startsWith("lib/a"))
                QCOMPARE(after.value(entry.key()), entry.value());
        }
    }

    // An archive may hold any name the installer accepts, "unwind/..." among them: the run's
    // backups never share a path with the package's files.
    void packageNamesNeverStandInForBackups()
    {
        update = PackageSandbox::update("abc");
        // The archive carries unwind/lib/b beside the two payloads, while the manifest names only
        // lib/a and lib/b.
        QVERIFY(sandbox->writeArchive(
            *update, {{"abc.xml", PackageSandbox::manifest(
                                      *update, PackageSandbox::fileElement("lib", "a", "add") +
                                                   PackageSandbox::fileElement("lib", "b", "add"))},
                      {"lib/a", "new a"},
                      {"lib/b", "new b"},
                      {"unwind/lib/b", "planted b"}}));
        const Tree before = PackageSandbox::snapshot(sandbox->installDir());
        package = std::make_unique<WiroUpdatePackage>(update.get(), sandbox->arguments(),
                                                      sandbox->homeDir());
        QStringList fileList;
        QVERIFY(package->install(sandbox->downloadDir(), fileList));
        // The installed content comes from the payloads, never from the planted file.
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("lib/a")), "new a");
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("lib/b")), "new b");
        // No unwind directory appears under the installation.
        QVERIFY(!QFileInfo::exists(sandbox->installed("unwind")));
        QVERIFY(unwind());
        // The rollback brings back the old content of lib/b, not "planted b".
        QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), before);
    }

    void removeDirEmptiesTheTree()
    {
        const QString tree = sandbox->path("tree");
        // Hidden names and nested directories are included, so the removal has to reach dot
        // entries at every depth.
        for (const char *file : {"a", ".hidden", "sub/b", "sub/.c", "sub/deeper/d", ".dir/e"})
            sandbox->writeFile(tree + u'/' + QLatin1String(file), "x");
        QVERIFY(QDir().mkpath(tree + "/empty"));
        // mkfifo returns 0 on success; the named pipe is a special file for removeDir to meet.
        QCOMPARE(mkfifo(QFile::encodeName(tree + "/pipe").constData(), 0600), 0);

        removeDir(tree);
        // Only the regular files go: every directory stays even when emptied, and the pipe is
        // kept.
        QCOMPARE(PackageSandbox::snapshot(tree), (Tree{{".dir", "directory"},
                                                       {"empty", "directory"},
                                                       {"pipe", "special file"},
                                                       {"sub", "directory"},
                                                       {"sub/deeper", "directory"}}));
    }

    void removeDirNeverFollowsLinks()
    {
        const QString tree = sandbox->path("tree");
        const QString outside = sandbox->path("outside");
        sandbox->writeFile(outside + "/kept", "precious");
        sandbox->writeFile(outside + "/sub/kept", "precious");
        QVERIFY(QDir().mkpath(tree + "/sub"));
        // Three links are made: one to a directory outside, one to a file outside, and one to a
        // target that does not exist.
        QVERIFY(QFile::link(outside, tree + "/sub/to-directory"));
        QVERIFY(QFile::link(outside + "/kept", tree + "/to-file"));
        QVERIFY(QFile::link(outside + "/gone", tree + "/dangling"));
        const Tree outsideBefore = PackageSandbox::snapshot(outside);

        removeDir(tree);
        // All three links are gone, and sub stays as an empty directory.
        QCOMPARE(PackageSandbox::snapshot(tree), (Tree{{"sub", "directory"}}));
        // Nothing outside changed, so no link was followed.
        QCOMPARE(PackageSandbox::snapshot(outside), outsideBefore);
    }

    void removeDirLeavesAMissingPathAlone()
    {
        // The path does not exist, and neither does its parent.
        removeDir(sandbox->path("nothing/here"));
        // No part of the path is created.
        QVERIFY(!QFileInfo::exists(sandbox->path("nothing")));
    }
};

QTEST_MAIN(TestPackageRollback)
#include "tst_packagerollback.moc"
