/*
 * Runs WiroUpdatePackage::install end to end inside a PackageSandbox that init builds anew for
 * every test. A test writes a package archive (a manifest plus entries), optionally damages it,
 * installs it, and checks four things: the messages the install helper gathered, the " - name"
 * file list, a snapshot of the installation tree, and the moved-aside list. Failure tests take a
 * snapshot before install and require an identical one afterwards, so nothing of a refused
 * manifest may be carried out. Where a test calls unwind, the installation must return to its
 * earlier tree whether install succeeded or not.
 */
#include "formats/PatchFormat.h"
#include "formats/Sha256.h"
#include "package/FilePatch.h"
#include "package/WiroUpdatePackage.h"
#include "tests/support/PackageSandbox.h"
#include "tests/support/TestArchive.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTest>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <memory>

using Entry = PackageSandbox::Entry;
using Tree = QMap<QString, QString>;
// Spoils a written package archive; false when it could not.
using ArchiveDamage = std::function<bool(const QString &archive)>;

// Registers both types with the meta-type system so they can be columns in QTest data tables and
// read back with QFETCH.
Q_DECLARE_METATYPE(ArchiveDamage)
Q_DECLARE_METATYPE(TestArchive::Method)

class TestPackageInstall : public QObject
{
    Q_OBJECT

private:
    // Replaced in init and destroyed in cleanup, so no test sees files another one left.
    std::unique_ptr<PackageSandbox> sandbox;
    // Filled by package.install; the tests expect one " - name" line for each entry that was
    // unpacked, in archive order.
    QStringList fileList;
    // What the failed installations reported, in order.
    QStringList reported;
    // Taken after every install, whether it succeeded or not; only the file-creation failure
    // expects it to be non-empty.
    QString fileError;

    // A failure appends its message, so within one test reported keeps every failure in call
    // order, while fileError holds only the latest call's value.
    bool install(WiroUpdatePackage &package)
    {
        const bool installed = package.install(sandbox->downloadDir(), fileList);
        if (!installed)
            reported << package.errorString();
        fileError = package.fileError();
        return installed;
    }

    QStringList messages() const { return reported; }

    // Where the package's archive was unpacked: the first directory of the run's staging area.
    QString extracted(const QString &relative) const
    {
        // The staging area sits inside the installation directory; "files/0/" is where this run's
        // archive entries were unpacked.
        return PackageSandbox::stagingArea(sandbox->installDir()) + "/files/0/" + relative;
    }

private slots:
    // QTest calls init before every test function and before every data row, so each row starts
    // with a fresh sandbox and empty records.
    void init()
    {
        sandbox = std::make_unique<PackageSandbox>();
        fileList.clear();
        reported.clear();
        fileError.clear();
    }

    void cleanup() { sandbox.reset(); }

    void installsThePackage()
    {
        const auto update = PackageSandbox::update("abc");
        // Exists before the install, so the add must replace it and move the old file aside.
        sandbox->writeFile(sandbox->installed("lib/x.so"), "old x");
        QVERIFY(sandbox->writeArchive(
            *update, {{"abc.xml", PackageSandbox::manifest(
                                      *update, PackageSandbox::fileElement("lib", "x.so", "add"))},
                      {"lib/", {}},
                      {"lib/x.so", "new x"},
                      {"docs/readme", "not in the manifest"}}));

        WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
        QVERIFY(install(package));

        QVERIFY(messages().isEmpty());
        // Every unpacked entry is listed, including docs/readme, which the manifest never
        // mentions. The manifest abc.xml and the directory entry "lib/" do not appear.
        QCOMPARE(fileList, (QStringList{" - lib/x.so", " - docs/readme"}));
        QVERIFY(fileError.isEmpty());
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("lib/x.so")), "new x");
        // 0x7755 is the Qt permission value for owner and user read, write and execute, plus group
        // and other read and execute, that is 0755.
        QCOMPARE(int(QFileInfo(sandbox->installed("lib/x.so")).permissions()), 0x7755);
        // An entry without a file element is unpacked into staging but never installed.
        QVERIFY(!QFileInfo::exists(sandbox->installed("docs")));
        QCOMPARE(package.getMovedAside(), QStringList{"lib/x.so"});
        // The unmanifested entry is still present in the staging area after a successful install.
        QCOMPARE(PackageSandbox::readFile(extracted("docs/readme")), "not in the manifest");
        QVERIFY(QFileInfo(extracted("lib")).isDir());
        // Nothing of the package lands in the download directory.
        QCOMPARE(QDir(sandbox->downloadDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{"abc.zip"});
    }

    // The journal knows each placed file by its inode too, which recovery relies on where the
    // staged name is gone: the inode recorded is the installed file's.
    void journalRecordsThePlacedFilesInode()
    {
        const auto update = PackageSandbox::update("abc");
        QVERIFY(sandbox->writeArchive(
            *update, {{"abc.xml", PackageSandbox::manifest(
                                      *update, PackageSandbox::fileElement("lib", "x.so", "add"))},
                      {"lib/x.so", "new x"}}));
        WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
        QVERIFY(install(package));
        struct stat installed
        {
        };
        QVERIFY(::lstat(QFile::encodeName(sandbox->installed("lib/x.so")).constData(),
                        &installed) == 0);
        const QByteArray journal =
            PackageSandbox::readFile(sandbox->installDir() + "/.wiro-updater/install-journal");
        // The leading newline anchors the match to the start of a line; the +1 skips it so the
        // slice begins with "place".
        QByteArray place = journal.mid(journal.indexOf("\nplace 0 lib%2Fx.so ") + 1);
        place.truncate(place.indexOf('\n'));
        const QList<QByteArray> fields = place.split(' ');
        // Six fields: the keyword, a number, the percent-encoded relative path, the device, the
        // inode and the staged path.
        QCOMPARE(fields.size(), 6);
        // Both numbers are compared with the installed file, so the recorded inode is the one that
        // survives the move into place.
        QCOMPARE(fields.at(3), QByteArray::number(quint64(installed.st_dev)));
        QCOMPARE(fields.at(4), QByteArray::number(quint64(installed.st_ino)));
    }

    void installedFilesTakeTheDirectorysPermissions_data()
    {
        QTest::addColumn<int>("mode");
        // The same Qt flag layout as 0x7755: 0x7750 is 0750 and 0x7700 is 0700, with owner and
        // user bits alike.
        QTest::newRow("0755") << 0x7755;
        QTest::newRow("0750") << 0x7750;
        QTest::newRow("0700") << 0x7700;
    }

    void installedFilesTakeTheDirectorysPermissions()
    {
        QFETCH(int, mode);
        // The installation directory's own mode is changed first; the new file must come out with
        // exactly that mode.
        QVERIFY(QFile::setPermissions(sandbox->installDir(), QFile::Permissions(mode)));
        const auto update = PackageSandbox::update("abc");
        QVERIFY(sandbox->writeArchive(
            *update, {{"abc.xml", PackageSandbox::manifest(
                                      *update, PackageSandbox::fileElement("", "new", "add"))},
                      {"new", "content"}}));
        WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
        QVERIFY(install(package));
        QCOMPARE(int(QFileInfo(sandbox->installed("new")).permissions()), mode);
    }

    void manifestElements_data()
    {
        QTest::addColumn<Tree>("before");
        QTest::addColumn<QByteArray>("elements");
        QTest::addColumn<Tree>("after");
        QTest::addColumn<QStringList>("backups");

        // Expected snapshot values have the form "file <content> mode <flags>". Files the test
        // writes beforehand keep 6644; installed ones take the 7755 of the installation directory.
        const QString old = QStringLiteral("file old mode 6644");
        const QString fresh = QStringLiteral("file new mode 7755");
        const Tree one{{"lib", "directory"}, {"lib/a", old}};
        // A pointer to the static helper, so rows can build file elements briefly.
        auto element = &PackageSandbox::fileElement;

        // The backups column lists every existing file that was replaced or removed, as
        // getMovedAside reports it.
        QTest::newRow("add replaces")
            << one << element("lib", "a", "add") << Tree{{"lib", "directory"}, {"lib/a", fresh}}
            << QStringList{"lib/a"};
        // Missing parent directories are created along the way; nothing is backed up, since
        // nothing stood there before.
        QTest::newRow("add creates, with its directories")
            << Tree{} << element("lib/deep", "a", "add")
            << Tree{{"lib", "directory"}, {"lib/deep", "directory"}, {"lib/deep/a", fresh}}
            << QStringList{};
        QTest::newRow("remove") << one << element("lib", "a", "remove")
                                << Tree{{"lib", "directory"}} << QStringList{"lib/a"};
        // Only files and links are removed: a directory at the name stays, with all it holds.
        QTest::newRow("remove of a directory keeps it")
            << one << element("", "lib", "remove") << one << QStringList{};
        // An empty name with path "lib" still names the directory, and it is kept.
        QTest::newRow("remove of a directory, named with a separator")
            << one << element("lib", "", "remove") << one << QStringList{};
        QTest::newRow("remove of a directory deeper down")
            << Tree{{"lib", "directory"}, {"lib/deep", "directory"}, {"lib/deep/x", old}}
            << element("lib", "deep", "remove")
            << Tree{{"lib", "directory"}, {"lib/deep", "directory"}, {"lib/deep/x", old}}
            << QStringList{};
        // The prefixed name here is a directory, so unlike the prefixed file further down it is
        // left alone and nothing is moved aside.
        QTest::newRow("a prefixed name that is a directory stays")
            << Tree{{"wiro_abc_app.d", "directory"}, {"wiro_abc_app.d/x", old}}
            << element("", "wiro_abc_app.d", "add")
            << Tree{{"wiro_abc_app.d", "directory"}, {"wiro_abc_app.d/x", old}} << QStringList{};
        // Removing something that is absent still succeeds, with nothing backed up.
        QTest::newRow("remove of nothing")
            << Tree{} << element("lib", "a", "remove") << Tree{} << QStringList{};
        // Actions are matched regardless of case, as the next row shows too.
        QTest::newRow("upper-case ADD")
            << one << element("lib", "a", "ADD") << Tree{{"lib", "directory"}, {"lib/a", fresh}}
            << QStringList{"lib/a"};
        QTest::newRow("mixed-case Remove") << one << element("lib", "a", "Remove")
                                           << Tree{{"lib", "directory"}} << QStringList{"lib/a"};
        // An unknown action or a missing one is ignored rather than treated as an error: the
        // install succeeds and nothing changes.
        QTest::newRow("unknown action changes nothing")
            << one << element("lib", "a", "rename") << one << QStringList{};
        QTest::newRow("no action changes nothing")
            << one << QByteArray("<file path='lib' name='a'/>") << one << QStringList{};
        // Each element is carried out on its own, so lib/a is moved aside twice and appears twice
        // in the backups.
        QTest::newRow("same file twice")
            << one << element("lib", "a", "add") + element("lib", "a", "add")
            << Tree{{"lib", "directory"}, {"lib/a", fresh}} << QStringList{"lib/a", "lib/a"};
        // A name that begins with the component's prefix, here wiro_abc_app, is backed up and then
        // removed even though the action is add.
        QTest::newRow("name with the component's prefix is removed, not installed")
            << Tree{{"wiro_abc_app.so", old}} << element("", "wiro_abc_app.so", "add") << Tree{}
            << QStringList{"wiro_abc_app.so"};
        QTest::newRow("prefix is case-sensitive")
            << Tree{} << element("", "Wiro_abc_app.so", "add") << Tree{{"Wiro_abc_app.so", fresh}}
            << QStringList{};
        QTest::newRow("file at the top")
            << Tree{} << element("", "top", "add") << Tree{{"top", fresh}} << QStringList{};
        // File elements count however deeply they are nested in the manifest.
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
        // Only "file" values are written to disk, always with content "old"; directories arise as
        // the parents of those files.
        for (auto file = before.cbegin(); file != before.cend(); ++file) {
            if (file.value().startsWith(QStringLiteral("file ")))
                sandbox->writeFile(sandbox->installed(file.key()), "old");
        }
        const auto update = PackageSandbox::update("abc");
        // The archive carries content for every name any row may install; entries a row's manifest
        // does not name are unpacked but not installed.
        QVERIFY(sandbox->writeArchive(*update,
                                      {{"abc.xml", PackageSandbox::manifest(*update, elements)},
                                       {"lib/a", "new"},
                                       {"lib/deep/a", "new"},
                                       {"wiro_abc_app.so", "new"},
                                       {"Wiro_abc_app.so", "new"},
                                       {"top", "new"}}));

        WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
        QVERIFY(install(package));
        QVERIFY(messages().isEmpty());
        // The sandbox's installation directory also holds a file "wiro" with this content and
        // mode, which the rows leave out, so it is added to every expected tree.
        after.insert(QStringLiteral("wiro"), QStringLiteral("file #!/bin/sh\n mode 6644"));
        QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), after);
        QCOMPARE(package.getMovedAside(), backups);
    }

    void packageElement_data()
    {
        QTest::addColumn<QByteArray>("packageElements");
        QTest::addColumn<QString>("message");
        // An empty message means the package is accepted.
        QTest::newRow("matching") << QByteArray("<package project='wiro' name='abc' type='app'>")
                                  << QString();
        QTest::newRow("without attributes") << QByteArray("<package>") << QString();
        // A manifest with no package element at all passes this check.
        QTest::newRow("none at all") << QByteArray("<files>") << QString();
        QTest::newRow("other attributes ignored")
            << QByteArray("<package version='9' name='abc'>") << QString();
        QTest::newRow("wrong project")
            << QByteArray("<package project='other'>") << "Wrong project!";
        QTest::newRow("wrong name")
            << QByteArray("<package project='wiro' name='abd'>") << "Wrong name!";
        QTest::newRow("wrong type")
            << QByteArray("<package project='wiro' type='plugin'>") << "Wrong type!";
        QTest::newRow("case counts") << QByteArray("<package project='Wiro'>") << "Wrong project!";
        // The attributes are compared in the order they appear: type comes before name in this
        // element, so its mismatch is the one reported.
        QTest::newRow("first mismatch in document order")
            << QByteArray("<package type='x' name='y'>") << "Wrong type!";
        // The outer element matches, but the nested one is compared as well and fails.
        QTest::newRow("every package element is compared")
            << QByteArray("<package name='abc'><package name='other'/>") << "Wrong name!";
    }

    void packageElement()
    {
        QFETCH(QByteArray, packageElements);
        QFETCH(QString, message);
        const auto update = PackageSandbox::update("abc");
        // Only the <files> row is closed with its own tag; every other row is closed as a package
        // element.
        const QByteArray closing =
            packageElements.startsWith("<files>") ? "</files>" : "</package>";
        QVERIFY(sandbox->writeArchive(
            *update,
            {{"abc.xml", packageElements + PackageSandbox::fileElement("", "top", "add") + closing},
             {"top", "new"},
             {"later", "unpacked all the same"}}));
        WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
        // Install succeeds exactly when no message is expected, and then nothing is reported.
        QCOMPARE(install(package), message.isEmpty());
        QCOMPARE(messages(), message.isEmpty() ? QStringList() : QStringList{message});
        // Even a refused package is unpacked and listed in full, "later" included, so the package
        // check does not stop unpacking.
        QCOMPARE(fileList, (QStringList{" - top", " - later"}));
        // The refusal comes before anything is carried out: top is installed only when the package
        // is accepted.
        QCOMPARE(QFileInfo::exists(sandbox->installed("top")), message.isEmpty());
    }

    void manifestIsFoundByTheLinksPath_data()
    {
        QTest::addColumn<QByteArray>("link");
        QTest::addColumn<QByteArray>("manifestEntry");
        QTest::addColumn<QStringList>("listed");
        // Only the component's own "<name>.xml" is left out of the file list.
        QTest::newRow("top") << QByteArray("http://h/abc.zip?x=1") << QByteArray("abc.xml")
                             << QStringList{" - top"};
        // Here the manifest is looked for at the link's path with .xml in place of .zip. It is
        // listed because it is not the top-level abc.xml.
        QTest::newRow("directories")
            << QByteArray("http://h/files/v2/pkg.zip") << QByteArray("files/v2/pkg.xml")
            << QStringList{" - files/v2/pkg.xml", " - top"};
    }

    void manifestIsFoundByTheLinksPath()
    {
        QFETCH(QByteArray, link);
        QFETCH(QByteArray, manifestEntry);
        QFETCH(QStringList, listed);
        const auto update = PackageSandbox::update("abc", "app", link);
        QVERIFY(sandbox->writeArchive(
            *update, {{manifestEntry, PackageSandbox::manifest(
                                          *update, PackageSandbox::fileElement("", "top", "add"))},
                      {"top", "new"}}));
        WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
        QVERIFY(install(package));
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("top")), "new");
        QCOMPARE(fileList, listed);
    }

    // Without its manifest a package would install nothing and report success: it fails.
    void packagesWithoutAManifestFail_data()
    {
        QTest::addColumn<QList<Entry>>("entries");
        QTest::addColumn<QStringList>("listed");
        const auto update = PackageSandbox::update("core");
        // A manifest under another name is just an ordinary entry, so it is listed and the install
        // fails.
        QTest::newRow("manifest under another name")
            << QList<Entry>{{"abc.xml.bak", "<package/>"}, {"top", "new"}}
            << QStringList{" - abc.xml.bak", " - top"};
        // core.zip served as abc.zip: its manifest is core.xml.
        QTest::newRow("renamed archive")
            << QList<Entry>{{"core.xml",
                             PackageSandbox::manifest(
                                 *update, PackageSandbox::fileElement("", "top", "add"))},
                            {"top", "new"}}
            << QStringList{" - core.xml", " - top"};
        // An empty archive fails with the same message and lists nothing.
        QTest::newRow("archive without entries") << QList<Entry>{} << QStringList{};
    }

    void packagesWithoutAManifestFail()
    {
        QFETCH(QList<Entry>, entries);
        QFETCH(QStringList, listed);
        const auto update = PackageSandbox::update("abc");
        QVERIFY(sandbox->writeArchive(*update, entries));
        const Tree before = PackageSandbox::snapshot(sandbox->installDir());
        WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
        QVERIFY(!install(package));
        // The message names abc.xml, the manifest that was looked for, even in the renamed-archive
        // row.
        QCOMPARE(messages(), QStringList{"The update's manifest is missing: abc.xml"});
        QCOMPARE(fileList, listed);
        QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), before);
    }

    // The manifest is named after the link's path; a package served below a path carries it
    // at its root, named after the archive's file, as wiro-package writes it. Where both are
    // there, the one named after the path counts.
    void manifestOfAPackageServedBelowAPath_data()
    {
        QTest::addColumn<bool>("withBoth");
        QTest::newRow("at the root only") << false;
        QTest::newRow("at the root and below the path") << true;
    }

    void manifestOfAPackageServedBelowAPath()
    {
        QFETCH(bool, withBoth);
        const auto update = PackageSandbox::update("abc", "app", "http://h/wiro/abc.zip");
        QList<Entry> entries{
            {"abc.xml",
             PackageSandbox::manifest(*update, PackageSandbox::fileElement("", "top", "add"))},
            {"top", "new"},
            {"other", "other"}};
        // With both present, the manifest below the path adds "other" instead of "top", so the two
        // checks below show which manifest counted.
        if (withBoth)
            entries.append(
                {"wiro/abc.xml", PackageSandbox::manifest(
                                     *update, PackageSandbox::fileElement("", "other", "add"))});
        QVERIFY(sandbox->writeArchive(*update, entries));
        WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
        QVERIFY2(install(package), qPrintable(messages().join(u'\n')));
        QCOMPARE(QFileInfo::exists(sandbox->installed("top")), !withBoth);
        QCOMPARE(QFileInfo::exists(sandbox->installed("other")), withBoth);
    }

    void damagedManifestIsRefusedWhole()
    {
        const auto update = PackageSandbox::update("abc");
        // chopped(12) drops the last 12 bytes, so the XML no longer parses although both file
        // elements are still whole.
        const QByteArray cutShort =
            PackageSandbox::manifest(*update, PackageSandbox::fileElement("", "top", "add") +
                                                  PackageSandbox::fileElement("", "two", "add"))
                .chopped(12);
        QVERIFY(sandbox->writeArchive(*update,
                                      {{"abc.xml", cutShort}, {"top", "new"}, {"two", "new"}}));
        const Tree before = PackageSandbox::snapshot(sandbox->installDir());
        WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
        QVERIFY(!install(package));
        QCOMPARE(messages().size(), 1);
        // A parser detail follows the fixed prefix, so only the prefix is compared.
        QVERIFY2(messages().first().startsWith("The update's manifest is damaged: "),
                 qPrintable(messages().first()));
        // "top" would have been a valid element, but even the part before the damage is not
        // installed.
        QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), before);
    }

    void pluginDirectoryIsCreated()
    {
        const auto update = PackageSandbox::update("emoticons", "plugin");
        // The home directory has no .Wiro yet, so installing the plugin must create its directory.
        QVERIFY(!QFileInfo::exists(sandbox->homeDir() + "/.Wiro"));
        QVERIFY(sandbox->writeArchive(
            *update,
            {{"emoticons.xml", PackageSandbox::manifest(*update, PackageSandbox::fileElement(
                                                                     "icons", "smile.png", "add"))},
             {"icons/smile.png", "png"}}));
        // The -root given does not exist; a plugin is installed into the sandbox's plugin
        // directory, so the install succeeds regardless.
        WiroUpdatePackage package(update.get(), {"updater", "-root", "/nonexistent"},
                                  sandbox->homeDir());
        QVERIFY(install(package));
        QVERIFY(messages().isEmpty());
        const QString installed = sandbox->pluginDir() + "/icons/smile.png";
        QCOMPARE(PackageSandbox::readFile(installed), "png");
        // Plugin files come out read-write for owner and user and read-only for group and other,
        // without execute bits.
        QCOMPARE(QFileInfo(installed).permissions(), QFile::ReadOwner | QFile::WriteOwner |
                                                         QFile::ReadUser | QFile::WriteUser |
                                                         QFile::ReadGroup | QFile::ReadOther);
    }

    void unusablePackagesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("withRoot");
        QTest::addColumn<QStringList>("expected");
        // With no -root argument, set-up fails and the package is refused before anything else
        // happens.
        QTest::newRow("failed set-up")
            << QByteArray("app") << QByteArray("abc") << false << QStringList{"Cannot run update!"};
        QTest::newRow("unknown type") << QByteArray("theme") << QByteArray("abc") << true
                                      << QStringList{"Unknown component type: theme"};
        // Component types are case-sensitive, unlike file actions.
        QTest::newRow("type in another case") << QByteArray("App") << QByteArray("abc") << true
                                              << QStringList{"Unknown component type: App"};
        QTest::newRow("component name with a separator")
            << QByteArray("app") << QByteArray("../abc") << true
            << QStringList{"Unsafe component name: ../abc"};
    }

    void unusablePackagesAreRefused()
    {
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, name);
        QFETCH(bool, withRoot);
        QFETCH(QStringList, expected);
        const auto update = PackageSandbox::update(name, type, "http://h/abc.zip");
        QVERIFY(sandbox->writeArchive(
            *update, {{"abc.xml", PackageSandbox::manifest(
                                      *update, PackageSandbox::fileElement("", "top", "add"))},
                      {"top", "new"}}));
        // The download directory is also compared, so a refusal here must not even unpack the
        // archive there.
        const Tree downloads = PackageSandbox::snapshot(sandbox->downloadDir());
        const Tree before = PackageSandbox::snapshot(sandbox->installDir());
        WiroUpdatePackage package(update.get(),
                                  withRoot ? sandbox->arguments() : QStringList{"updater"},
                                  sandbox->homeDir());
        QVERIFY(!install(package));
        QCOMPARE(messages(), expected);
        // Nothing is listed: these refusals come before unpacking.
        QVERIFY(fileList.isEmpty());
        QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), before);
        QCOMPARE(PackageSandbox::snapshot(sandbox->downloadDir()), downloads);
    }

    // Several packaging tools write zip64 records, and every tool does for files of 4 GiB or
    // more: minizip 1.1 reports their sizes as 0xFFFFFFFF.
    void zip64PackagesInstall_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("deflated") << QStringList{"-fz"};
        QTest::newRow("stored") << QStringList{"-fz", "-0"};
    }

    void zip64PackagesInstall()
    {
        QFETCH(QStringList, options);
        const auto update = PackageSandbox::update("abc", "plugin");
        // A fixed seed gives the same 300 KiB of bytes on every run.
        QRandomGenerator random(64);
        QByteArray large(300 * 1024, Qt::Uninitialized);
        for (char &byte : large)
            byte = static_cast<char>(random.bounded(256));
        const QString source = sandbox->path("source");
        PackageSandbox::writeFile(
            source + "/abc.xml",
            PackageSandbox::manifest(*update,
                                     PackageSandbox::fileElement("", "small", "add") +
                                         PackageSandbox::fileElement("lib", "large.so", "add")));
        PackageSandbox::writeFile(source + "/small", "twelve bytes");
        PackageSandbox::writeFile(source + "/lib/large.so", large);
        const QString archive = sandbox->archivePath(*update);
        // -fz makes Info-ZIP's zip write zip64 records; the stored row adds -0 for no compression.
        QVERIFY(TestArchive::writeWithInfoZip(archive, source, options));
        // Makes sure the archive really carries zip64 sizes for the large entry; otherwise the
        // test would pass without exercising them.
        QVERIFY(TestArchive::hasZip64Sizes(archive, "lib/large.so"));

        WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
        QVERIFY(install(package));
        QVERIFY(messages().isEmpty());
        QCOMPARE(PackageSandbox::readFile(sandbox->pluginDir() + "/small"), "twelve bytes");
        QCOMPARE(PackageSandbox::readFile(sandbox->pluginDir() + "/lib/large.so"), large);
    }

    // An archive with bytes before it (as a self-extracting archive has) keeps offsets that
    // count from its own start: every entry is found all the same.
    void archiveWithBytesBeforeItInstalls()
    {
        const auto update = PackageSandbox::update("abc", "plugin");
        const QByteArray manifest = PackageSandbox::manifest(
            *update, PackageSandbox::fileElement("", "top", "add") +
                         PackageSandbox::fileElement("lib", "x.so", "add"));
        QVERIFY(sandbox->writeArchive(
            *update, {{"abc.xml", manifest}, {"top", "new top"}, {"lib/x.so", "new x"}}));
        const QString archive = sandbox->archivePath(*update);
        // Prepends 1000 bytes of '#' to the finished archive; the offsets inside it are left
        // unchanged.
        PackageSandbox::writeFile(archive,
                                  QByteArray(1000, '#') + PackageSandbox::readFile(archive));

        WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
        QVERIFY(install(package));
        QVERIFY(messages().isEmpty());
        QCOMPARE(PackageSandbox::readFile(sandbox->pluginDir() + "/top"), "new top");
        QCOMPARE(PackageSandbox::readFile(sandbox->pluginDir() + "/lib/x.so"), "new x");
    }

    // minizip checks nothing for a zip64 entry: only the updater's own check stands between a
    // damaged entry and the installation.
    void damagedZip64EntryIsRefused()
    {
        const auto update = PackageSandbox::update("abc");
        const QString source = sandbox->path("source");
        PackageSandbox::writeFile(
            source + "/abc.xml",
            PackageSandbox::manifest(*update, PackageSandbox::fileElement("", "x.so", "add")));
        PackageSandbox::writeFile(source + "/x.so", "the new library, stored");
        sandbox->writeFile(sandbox->installed("x.so"), "old x");
        const QString archive = sandbox->archivePath(*update);
        // Stored, so that the data in the archive is the file's plain bytes.
        QVERIFY(TestArchive::writeWithInfoZip(archive, source, {"-fz", "-0"}));
        // Byte 4 of "the new library, stored" is the 'n' of "new", so the stored data becomes "the
        // New library, stored": same length, and only a content check can notice.
        QVERIFY(TestArchive::overwrite(archive, TestArchive::dataOffset(archive, "x.so") + 4, "N"));
        const Tree before = PackageSandbox::snapshot(sandbox->installDir());

        WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
        QVERIFY(!install(package));
        // The damaged entry is reported as a read failure, and the snapshot shows the old x.so is
        // untouched.
        QCOMPARE(messages(), QStringList{"Cannot read file from archive!"});
        QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), before);
    }

    // The package of the failure cases: a manifest that adds "top" and "lib/x.so", then the
    // entries given, all with one method.
    bool writeFailurePackage(const Update &update, const QList<Entry> &entries,
                             TestArchive::Method method = TestArchive::Method::Deflated) const
    {
        const QByteArray manifest =
            PackageSandbox::manifest(update, PackageSandbox::fileElement("", "top", "add") +
                                                 PackageSandbox::fileElement("lib", "x.so", "add"));
        // The manifest always comes first in the archive, followed by the given entries in order.
        return sandbox->writeArchive(update, QList<Entry>{{"abc.xml", manifest}} + entries, method);
    }

    // "after" follows the victim, so a row's file list shows whether unpacking stopped at the
    // damage.
    static QList<Entry> failureEntries(const QByteArray &victimContent = "new x, to be damaged")
    {
        return {{"top", "new"}, {"lib/x.so", victimContent}, {"after", "later"}};
    }

    // The install failed with the one message, listing what it had unpacked, and nothing of the
    // manifest was carried out: the whole manifest is planned before any of it is.
    void expectRefused(bool installed, const QString &message, const QStringList &listed,
                       const Tree &before)
    {
        QVERIFY(!installed);
        QCOMPARE(messages(), QStringList{message});
        QCOMPARE(fileList, listed);
        QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), before);
    }

    void unpackingFailures_data()
    {
        QTest::addColumn<QList<Entry>>("entries");
        QTest::addColumn<TestArchive::Method>("method");
        QTest::addColumn<ArchiveDamage>("damage");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("listed");
        const QStringList beforeVictim{" - top"};
        // Leaves the written archive as it is, for rows whose failure comes from the entries
        // themselves.
        const ArchiveDamage none = [](const QString &) {
            return true;
        };
        const auto deflated = TestArchive::Method::Deflated;

        QTest::newRow("not an archive")
            << failureEntries() << deflated << ArchiveDamage([](const QString &archive) {
                   PackageSandbox::writeFile(archive, "this is no archive");
                   return true;
               })
            << "Unable to open update archive" << QStringList{};
        // A missing archive gives the same message as one that is not an archive.
        QTest::newRow("no archive")
            << failureEntries() << deflated
            << ArchiveDamage([](const QString &archive) { return QFile::remove(archive); })
            << "Unable to open update archive" << QStringList{};
        QTest::newRow("entry cannot be opened")
            << failureEntries() << deflated << ArchiveDamage([](const QString &archive) {
                   // Changes the compression method recorded for lib/x.so so that the entry cannot
                   // be opened; only "top", which comes before it, is listed.
                   return TestArchive::setMethod(archive, "lib/x.so", 14);
               })
            << "Cannot extract update file (lib/x.so)!" << beforeVictim;
        // Eight 0xff bytes over the start of the entry's deflated data make it unreadable.
        QTest::newRow("read error")
            << failureEntries() << deflated << ArchiveDamage([](const QString &archive) {
                   return TestArchive::overwrite(archive,
                                                 TestArchive::dataOffset(archive, "lib/x.so"),
                                                 QByteArray(8, '\xff'));
               })
            << "Cannot read file from archive!" << beforeVictim;
        // The entries before the damage are unpacked; the package fails, though the directory
        // would read as a shorter list of entries.
        QTest::newRow("damaged central directory")
            << failureEntries() << deflated << ArchiveDamage([](const QString &archive) {
                   // Overwrites the first four bytes of lib/x.so's central directory header, which
                   // hold its signature.
                   return TestArchive::overwrite(
                       archive, TestArchive::centralHeaderOffset(archive, "lib/x.so"), "XXXX");
               })
            << "Cannot read file from archive!" << beforeVictim;
        // Stored, so that the changed byte still reads and only the checksum tells.
        QTest::newRow("checksum error")
            << failureEntries() << TestArchive::Method::Stored
            << ArchiveDamage([](const QString &archive) {
                   // Offset 3 of "new x, to be damaged" is the blank after "new", so the stored
                   // data becomes "newXx, to be damaged": same length and readable, but the
                   // checksum no longer matches.
                   return TestArchive::overwrite(
                       archive, TestArchive::dataOffset(archive, "lib/x.so") + 3, "X");
               })
            << "Cannot read file from archive!" << beforeVictim;
        // The manifest adds lib/x.so but the archive lacks it. Every entry is unpacked and listed,
        // and the copy step then fails. <install> is replaced at run time.
        QTest::newRow("copy failure")
            << QList<Entry>{{"top", "new"}, {"after", "later"}} << deflated << none
            << "Cannot copy file lib/x.so to <install>/lib/x.so!"
            << QStringList{" - top", " - after"};
        // A 300-character entry name is longer than the 255 bytes most Linux file systems allow
        // for one name. Unpacking stops there, so "after" is not listed.
        QTest::newRow("name too long")
            << QList<Entry>{{"top", "new"}, {QByteArray(300, 'n'), "long"}, {"after", "later"}}
            << deflated << none << "File name too long in update archive: " + QString(300, u'n')
            << beforeVictim;
    }

    void unpackingFailures()
    {
        QFETCH(QList<Entry>, entries);
        QFETCH(TestArchive::Method, method);
        QFETCH(ArchiveDamage, damage);
        QFETCH(QString, message);
        QFETCH(QStringList, listed);
        const auto update = PackageSandbox::update("abc");
        sandbox->writeFile(sandbox->installed("lib/x.so"), "old x");
        QVERIFY(writeFailurePackage(*update, entries, method));
        // The damage must succeed, or the row would be testing an intact archive.
        QVERIFY(damage(sandbox->archivePath(*update)));

        const Tree before = PackageSandbox::snapshot(sandbox->installDir());
        WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
        const bool installed = install(package);
        // The message names the installation directory in its cleaned form, so the placeholder is
        // replaced with that.
        message.replace(QStringLiteral("<install>"), QDir::cleanPath(sandbox->installDir()));
        expectRefused(installed, message, listed, before);
        // None of these failures records a file error.
        QVERIFY(fileError.isEmpty());
    }

    void fileCannotBeCreated()
    {
        const auto update = PackageSandbox::update("abc");
        sandbox->writeFile(sandbox->installed("lib/x.so"), "old x");
        // The entry "lib" is unpacked as a file, so "lib/x.so" cannot be created beneath it in the
        // staging area; unpacking stops there.
        QVERIFY(
            writeFailurePackage(*update, QList<Entry>{{"top", "new"},
                                                      {"lib", "a file where a directory must be"},
                                                      {"lib/x.so", "new x"},
                                                      {"after", "later"}}));

        const Tree before = PackageSandbox::snapshot(sandbox->installDir());
        WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
        const bool installed = install(package);
        QVERIFY(!fileError.isEmpty());
        // The message embeds the recorded file error verbatim in parentheses.
        expectRefused(installed, "Cannot create file lib/x.so (" + fileError + ")",
                      {" - top", " - lib"}, before);
    }

    // A patched file is placed only when the patch made exactly the result its manifest names:
    // a patch whose result is other bytes, or that is damaged, fails the package and changes
    // nothing.
    void patchesThatDoNotMakeTheirResultAreRefused_data()
    {
        QTest::addColumn<QByteArray>("result");
        QTest::addColumn<bool>("damaged");
        QTest::addColumn<QString>("message");
        // Built the same way here and in the test, so each row's hash names the bytes the test
        // patches.
        const QByteArray former = PackageSandbox::randomBytes(64 * 1024, 3);
        QByteArray current = former;
        // Replaces three bytes at offset 1000 with "2.0"; the size stays 64 KiB.
        current.replace(1000, 3, "2.0");
        QTest::newRow("the result named") << Sha256::hexOf(current) << false << QString();
        QTest::newRow("the result in capitals")
            << Sha256::hexOf(current).toUpper() << false << QString();
        QTest::newRow("another result")
            << Sha256::hexOf(current + "!") << false << "Cannot read file from archive!";
        // A result equal to the base is refused: the patched bytes differ from it.
        QTest::newRow("the base as result")
            << Sha256::hexOf(former) << false << "Cannot read file from archive!";
        // An empty result is refused as well.
        QTest::newRow("no result") << QByteArray() << false << "Cannot read file from archive!";
        // The patch is damaged while the result is correct, so the failure comes from extraction;
        // its message is checked by prefix in the test.
        QTest::newRow("a damaged patch") << Sha256::hexOf(current) << true << QString();
    }

    void patchesThatDoNotMakeTheirResultAreRefused()
    {
        QFETCH(QByteArray, result);
        QFETCH(bool, damaged);
        QFETCH(QString, message);
        const QByteArray former = PackageSandbox::randomBytes(64 * 1024, 3);
        QByteArray current = former;
        current.replace(1000, 3, "2.0");
        QByteArray patch = FilePatch::make(former, current);
        // Drops the last 8 bytes of the patch.
        if (damaged)
            patch.chop(8);
        const auto update = PackageSandbox::update("abc");
        sandbox->writeFile(sandbox->installed("lib/core.so"), former);
        QVERIFY(sandbox->writeArchive(
            *update,
            {{"abc.xml", PackageSandbox::manifest(
                             *update, "  <file path='lib' name='core.so' action='patch' "
                                      "base='" +
                                          Sha256::hexOf(former) + "' result='" + result + "'/>\n")},
             {QByteArray(PatchFormat::directory) + "/lib/core.so", patch}}));
        const Tree before = PackageSandbox::snapshot(sandbox->installDir());

        WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
        const bool installed = install(package);
        // Only the two rows with a null message and an undamaged patch must install and produce
        // the new bytes.
        if (message.isNull() && !damaged) {
            QVERIFY2(installed, qPrintable(messages().join(u'\n')));
            QCOMPARE(PackageSandbox::readFile(sandbox->installed("lib/core.so")), current);
            return;
        }
        QVERIFY(!installed);
        QCOMPARE(messages().size(), 1);
        if (damaged)
            QVERIFY2(messages().constFirst().startsWith("Cannot extract update file ("),
                     qPrintable(messages().constFirst()));
        else
            QCOMPARE(messages().constFirst(), message);
        // After a refusal, unwind must succeed and leave the installation exactly as it was
        // before.
        QVERIFY(package.unwind(sandbox->downloadDir()));
        QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), before);
    }

    void diskFullWhileUnpacking()
    {
        const auto update = PackageSandbox::update("abc");
        sandbox->writeFile(sandbox->installed("lib/x.so"), "old x");
        // The victim is 1 MiB, well past the 256 KiB limit set below.
        QVERIFY(writeFailurePackage(*update, failureEntries(QByteArray(1 << 20, 'f'))));

        const Tree before = PackageSandbox::snapshot(sandbox->installDir());
        WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
        // Writes beyond 256 KiB fail as on a full disk, instead of stopping the process.
        const auto formerHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit former{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &former), 0);
        rlimit limited = former;
        // Only the soft limit is lowered; the hard limit stays, so the former limit can be set
        // back.
        limited.rlim_cur = 256 * 1024;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const bool installed = install(package);
        // Restored right after install and before any check, so a failing check cannot leave later
        // tests with the limit or the ignored signal.
        setrlimit(RLIMIT_FSIZE, &former);
        std::signal(SIGXFSZ, formerHandler);
        // The failed write is reported as a read failure; only "top", unpacked before the victim,
        // is listed.
        expectRefused(installed, QStringLiteral("Cannot read file from archive!"), {" - top"},
                      before);
        // A write that fails for lack of space leaves fileError empty.
        QVERIFY(fileError.isEmpty());
    }

    void unsafeEntryNamesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("name");
        // <outside> is replaced with an absolute path into the sandbox before the archive is
        // written.
        QTest::newRow("absolute") << QByteArray("<outside>/planted");
        QTest::newRow("dot-dot") << QByteArray("../planted");
        QTest::newRow("dot-dot inside") << QByteArray("lib/../../planted");
        // Refused even though the name resolves back inside the extraction directory.
        QTest::newRow("dot-dot that stays inside") << QByteArray("lib/../top2");
        // Backslashes are refused as well, so they cannot act as separators on the way out.
        QTest::newRow("backslashes") << QByteArray("..\\..\\planted");
        QTest::newRow("absolute directory") << QByteArray("<outside>/made/");
    }

    void unsafeEntryNamesAreRefused()
    {
        QFETCH(QByteArray, name);
        const QString outside = sandbox->path("outside");
        QVERIFY(QDir().mkpath(outside));
        name.replace("<outside>", QFile::encodeName(outside));
        const auto update = PackageSandbox::update("abc");
        QVERIFY(sandbox->writeArchive(
            *update, {{"abc.xml", PackageSandbox::manifest(
                                      *update, PackageSandbox::fileElement("", "top", "add"))},
                      {"top", "new"},
                      {name, "planted"}}));
        const Tree before = PackageSandbox::snapshot(sandbox->path(QString()));
        WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
        QVERIFY(!install(package));
        QCOMPARE(messages(),
                 QStringList{"Unsafe file name in update archive: " + QString::fromLatin1(name)});
        // "top" is unpacked before the unsafe entry and listed; the refusal comes at the unsafe
        // entry.
        QCOMPARE(fileList, QStringList{" - top"});
        QVERIFY(PackageSandbox::snapshot(outside).isEmpty());
        QVERIFY(!QFileInfo::exists(sandbox->downloadDir() + "planted"));
        QVERIFY(!QFileInfo::exists(sandbox->path("planted")));
        // Nothing is installed either, not even the valid "top".
        QVERIFY(!QFileInfo::exists(sandbox->installed("top")));
    }

    void manifestElementsStayInside_data()
    {
        QTest::addColumn<QByteArray>("element");
        auto element = &PackageSandbox::fileElement;
        // "linked" is a symbolic link to the sandbox's "outside" directory, which holds a victim
        // file.
        QTest::newRow("symbolic link leading out") << element("linked", "victim", "remove");
        QTest::newRow("link as a parent of a new file") << element("linked/new", "x", "add");
        // An empty path with an empty name names the installation directory itself.
        QTest::newRow("the installation directory itself") << element("", "", "remove");
        QTest::newRow("dot path of the installation directory") << element(".", "", "add");
    }

    void manifestElementsStayInside()
    {
        QFETCH(QByteArray, element);
        // "install-evil" shares its beginning with "install", so a plain prefix comparison of
        // paths would treat it as inside.
        for (const QString &outside : {QStringLiteral("outside"), QStringLiteral("install-evil")})
            sandbox->writeFile(sandbox->path(outside + "/victim"), "precious");
        // Created before the archive is written, so every row finds the link in the installation.
        QVERIFY(QFile::link(sandbox->path("outside"), sandbox->installed("linked")));
        // What a source outside the extraction directory would read.
        sandbox->writeFile(sandbox->downloadDir() + "install/lib/x", "from elsewhere");

        const auto update = PackageSandbox::update("abc");
        QVERIFY(sandbox->writeArchive(
            *update,
            {{"abc.xml", PackageSandbox::manifest(
                             *update, element + PackageSandbox::fileElement("", "top", "add"))},
             {"top", "new"}}));
        const Tree outsideBefore = PackageSandbox::snapshot(sandbox->path("outside"));
        const Tree evilBefore = PackageSandbox::snapshot(sandbox->path("install-evil"));
        const Tree installBefore = PackageSandbox::snapshot(sandbox->installDir());

        WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
        // These elements are skipped while the rest of the manifest is carried out, and the
        // install still succeeds, unlike the ".." names further down, which fail the package.
        QVERIFY(install(package));
        QVERIFY(messages().isEmpty());
        QCOMPARE(PackageSandbox::snapshot(sandbox->path("outside")), outsideBefore);
        QCOMPARE(PackageSandbox::snapshot(sandbox->path("install-evil")), evilBefore);
        Tree installAfter = PackageSandbox::snapshot(sandbox->installDir());
        // "top" is the only change; take removes it, so everything else must match the earlier
        // tree exactly.
        QCOMPARE(installAfter.take(QStringLiteral("top")), QStringLiteral("file new mode 7755"));
        QCOMPARE(installAfter, installBefore);
        // Nothing was moved aside, so no skipped element touched an existing file.
        QVERIFY(package.getMovedAside().isEmpty());
    }

    // Manifest paths are checked as archive entry names are: a ".." fails the package before
    // any of its manifest is carried out.
    void unsafeManifestNamesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("element");
        QTest::addColumn<QString>("name");
        auto element = &PackageSandbox::fileElement;
        QTest::newRow("path climbs out")
            << element("../outside", "victim", "remove") << "../outside/victim";
        QTest::newRow("name climbs out")
            << element("", "../outside/victim", "add") << "../outside/victim";
        QTest::newRow("sibling directory with the same beginning")
            << element("../install-evil", "victim", "remove") << "../install-evil/victim";
        // Refused even though the path climbs out and then back into the installation.
        QTest::newRow("climbs out and back")
            << element("lib/../../install/lib", "x", "add") << "lib/../../install/lib/x";
        // "x/.." is refused even though it resolves to "wiro" itself.
        QTest::newRow("climbs within") << element("wiro", "x/..", "remove") << "wiro/x/..";
        // Names inside a staging area are refused, so a manifest cannot reach the updater's own
        // backups.
        QTest::newRow("the staging area") << element(".wiro-update-staging-1/backups", "0", "add")
                                          << ".wiro-update-staging-1/backups/0";
    }

    void unsafeManifestNamesAreRefused()
    {
        QFETCH(QByteArray, element);
        QFETCH(QString, name);
        sandbox->writeFile(sandbox->path("outside/victim"), "precious");
        sandbox->writeFile(sandbox->path("install-evil/victim"), "precious");
        const auto update = PackageSandbox::update("abc");
        QVERIFY(sandbox->writeArchive(
            *update,
            {{"abc.xml", PackageSandbox::manifest(
                             *update, PackageSandbox::fileElement("", "top", "add") + element)},
             {"top", "new"}}));
        const Tree before = PackageSandbox::snapshot(sandbox->installDir());

        WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
        QVERIFY(!install(package));
        // The message shows the path and name joined with a separator, as the rows spell out.
        QCOMPARE(messages(), QStringList{"Unsafe file name in update archive: " + name});
        QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), before);
        QCOMPARE(PackageSandbox::readFile(sandbox->path("outside/victim")), "precious");
        QCOMPARE(PackageSandbox::readFile(sandbox->path("install-evil/victim")), "precious");
    }

    // Leading separators are stripped: "/lib" with "y", and "//lib/" with "/z", end up as lib/y
    // and lib/z under the installation.
    void leadingSeparatorsStayRelative()
    {
        const auto update = PackageSandbox::update("abc");
        QVERIFY(sandbox->writeArchive(
            *update,
            {{"abc.xml", PackageSandbox::manifest(
                             *update, PackageSandbox::fileElement("/lib", "y", "add") +
                                          PackageSandbox::fileElement("//lib/", "/z", "add"))},
             {"lib/y", "y"},
             {"lib/z", "z"}}));
        WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
        QVERIFY(install(package));
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("lib/y")), "y");
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("lib/z")), "z");
        // Nothing is written to an absolute /lib.
        QVERIFY(!QFileInfo::exists(QStringLiteral("/lib/y")));
    }

    void installDirectoryInAnyForm_data()
    {
        QTest::addColumn<QString>("root");
        QTest::newRow("doubled separators") << "<sandbox>//install";
        QTest::newRow("trailing separator") << "<sandbox>/install/";
        QTest::newRow("dot segment") << "<sandbox>/./install";
        QTest::newRow("relative") << "install";
        // Leaves the sandbox by ".." and comes back in through its own directory name.
        QTest::newRow("relative with dot-dot") << "../<name>/install";
    }

    void installDirectoryInAnyForm()
    {
        QFETCH(QString, root);
        const QString sandboxRoot = QDir::cleanPath(sandbox->path(QString()));
        root.replace(QStringLiteral("<sandbox>"), sandboxRoot);
        root.replace(QStringLiteral("<name>"), QFileInfo(sandboxRoot).fileName());
        const QString formerDirectory = QDir::currentPath();
        // Relative roots are resolved from the sandbox root, so the current directory is changed
        // for the length of the install.
        QVERIFY(QDir::setCurrent(sandboxRoot));

        sandbox->writeFile(sandbox->installed("lib/x.so"), "old x");
        const auto update = PackageSandbox::update("abc");
        QVERIFY(sandbox->writeArchive(
            *update, {{"abc.xml", PackageSandbox::manifest(
                                      *update, PackageSandbox::fileElement("lib", "x.so", "add"))},
                      {"lib/x.so", "new x"}}));
        WiroUpdatePackage package(update.get(), {"updater", "-root", root}, sandbox->homeDir());
        const bool installed = install(package);
        // Restored before any check, so a failing check cannot leave later tests in another
        // directory.
        QDir::setCurrent(formerDirectory);

        QVERIFY(installed);
        QVERIFY(messages().isEmpty());
        QCOMPARE(PackageSandbox::readFile(sandbox->installed("lib/x.so")), "new x");
        QCOMPARE(package.getMovedAside(), QStringList{"lib/x.so"});
    }

    void damagedArchivesFailClosed()
    {
        // Random damage to a good package: whatever install makes of it, nothing outside the
        // download and installation directories changes, and a failure is taken back whole.
        const auto update = PackageSandbox::update("abc");
        const QString archive = sandbox->archivePath(*update);
        QByteArray payload;
        // Numbers i*7919 mod 1000 separated by blanks: 0, 919, 838 and so on, about 12 KB of
        // varied text.
        for (int i = 0; i < 3000; ++i)
            payload += QByteArray::number(i * 7919 % 1000) + ' ';
        QVERIFY(sandbox->writeArchive(
            *update,
            {{"abc.xml", PackageSandbox::manifest(
                             *update, PackageSandbox::fileElement("lib", "x.so", "add") +
                                          PackageSandbox::fileElement("", "old", "remove") +
                                          PackageSandbox::fileElement("new/dir", "y", "add"))},
             {"lib/", {}},
             {"lib/x.so", payload},
             {"new/dir/y", "y"}}));
        QFile original(archive);
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QByteArray good = original.readAll();
        original.close();
        sandbox->writeFile(sandbox->installed("lib/x.so"), "old x");
        sandbox->writeFile(sandbox->installed("old"), "old");
        sandbox->writeFile(sandbox->path("outside/kept"), "kept");
        const Tree installBefore = PackageSandbox::snapshot(sandbox->installDir());
        const Tree outsideBefore = PackageSandbox::snapshot(sandbox->path("outside"));

        // A fixed seed makes all 200 rounds of damage reproducible.
        QRandomGenerator random(20261212);
        for (int round = 0; round < 200; ++round) {
            QByteArray damaged = good;
            // Every fourth round truncates the archive to a random length; the other rounds set
            // between one and four random bytes to random values.
            if (round % 4 == 0) {
                damaged.truncate(random.bounded(damaged.size()));
            } else {
                for (int flips = 1 + random.bounded(4); flips > 0; --flips)
                    damaged[random.bounded(damaged.size())] = char(random.bounded(256));
            }
            PackageSandbox::writeFile(archive, damaged);
            // Clears what an earlier round unpacked; removeRecursively also returns true when the
            // directory does not exist.
            QVERIFY(QDir(sandbox->downloadDir() + "abc").removeRecursively());

            WiroUpdatePackage package(update.get(), sandbox->arguments(), sandbox->homeDir());
            // Both branches unwind: after a failure the tree must already match before unwinding,
            // and after a success unwind must take the install back, so the check that follows
            // holds in either case.
            if (!install(package)) {
                QVERIFY(package.unwind(sandbox->downloadDir()));
                QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), installBefore);
            } else {
                QVERIFY(package.unwind(sandbox->downloadDir()));
            }
            QCOMPARE(PackageSandbox::snapshot(sandbox->installDir()), installBefore);
            QCOMPARE(PackageSandbox::snapshot(sandbox->path("outside")), outsideBefore);
            const QStringList top =
                QDir(sandbox->path(QString()))
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
            // Only the sandbox's four directories remain at its top level: no staging area,
            // planted file or other leftover outside them.
            QCOMPARE(top, (QStringList{"downloads", "home", "install", "outside"}));
        }
    }
};

QTEST_MAIN(TestPackageInstall)
#include "tst_packageinstall.moc"
