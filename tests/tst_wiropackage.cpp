/*
 * Tests the publishing side together with the installer. PackageBuilder and the tool at
 * WIRO_PACKAGE_BINARY build full and delta archives, with optional patches and signed
 * descriptions, and WiroUpdatePackage installs them into a PackageSandbox installation. Results
 * are compared as maps from relative path to content. The signing tests cover key generation, the
 * refusal of bad keys and far-future timestamps, the description file the tool writes, and an
 * UpdateVerifier that accepts the signed version only. Bad input is tested from a table in which
 * each row applies a BuilderChange to a builder made from good input.
 */
#include "engine/UpdateVerifier.h"
#include "formats/KeyFile.h"
#include "package/FilePatch.h"
#include "package/PackageArchive.h"
#include "package/WiroUpdatePackage.h"
#include "publisher/PackageBuilder.h"
#include "publisher/PackageSigner.h"
#include "tests/support/PackageSandbox.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using Tree = QMap<QString, QString>;
// What a bad-input case changes in a builder of good input.
using BuilderChange = std::function<void(PackageBuilder &, const PackageSandbox &)>;

// Registering the type lets BuilderChange be a QTest column in badInputIsRefused_data.
Q_DECLARE_METATYPE(BuilderChange)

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
            // Only entries whose snapshot value starts with "file " are kept. Their bytes are read
            // as Latin-1, so two trees compare equal only when every file is byte-equal.
            if (entry.value().startsWith(QStringLiteral("file ")))
                files.insert(entry.key(), QString::fromLatin1(
                                              PackageSandbox::readFile(dir + u'/' + entry.key())));
        }
        return files;
    }

    // Every package built here is project wiro, name core, type app, written as core.zip into the
    // sandbox's download directory, where install() reads it.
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
        // install() installs the core update from the download directory and returns its result.
        // The file list it fills is not checked.
        const auto update = PackageSandbox::update("core");
        WiroUpdatePackage package(update.get(), sandbox.arguments(), sandbox.homeDir());
        QStringList fileList;
        return package.install(sandbox.downloadDir(), fileList);
    }

private slots:
    void packageInstallsExactlyTheTree()
    {
        PackageSandbox sandbox;
        const QString source = sandbox.path("source");
        // The names include a hidden file, a name with a space, a non-ASCII Latin-1 name and
        // nested directories, so all of these pass through building and installing.
        for (const char *file : {"top.txt", ".hidden", "bin/wiro-core", "lib/libwiro.so.2",
                                 "share/doc/read me.txt", "share/café"})
            PackageSandbox::writeFile(source + u'/' + QString::fromUtf8(file),
                                      QByteArray("content of ") + file);
        // lib/libwiro.so.2 must be overwritten, old/obsolete.so removed through the removal list,
        // and kept.txt, which the package does not name, left alone.
        sandbox.writeFile(sandbox.installed("lib/libwiro.so.2"), "former");
        sandbox.writeFile(sandbox.installed("old/obsolete.so"), "obsolete");
        sandbox.writeFile(sandbox.installed("kept.txt"), "kept");

        PackageBuilder package = builder(sandbox, source);
        package.removals = QStringList{"old/obsolete.so"};
        QVERIFY2(package.build(), qPrintable(package.errorString()));
        QVERIFY(install(sandbox));

        Tree expected = contents(source);
        expected.insert("kept.txt", "kept");
        // Besides the source tree and kept.txt, the installation holds a "wiro" file with this
        // content, which the test does not write itself.
        expected.insert("wiro", "#!/bin/sh\n");
        QCOMPARE(contents(sandbox.installDir()), expected);
    }

    // A delta package holds only what changed since the tree it updates, and installed over
    // that tree gives exactly what the full package gives.
    void deltaInstallsTheSameTreeAsTheFullPackage()
    {
        PackageSandbox sandbox;
        const QString previous = sandbox.path("core-1.0");
        const QString source = sandbox.path("core-2.0");
        // same.txt and deep.txt stay the same and gone.so disappears. changed.so changes size,
        // while same-size.txt keeps its size but changes one byte, so a size comparison alone
        // would miss it.
        const QList<std::pair<const char *, const char *>> before{{"same.txt", "same"},
                                                                  {"lib/changed.so", "1.0"},
                                                                  {"lib/gone.so", "gone"},
                                                                  {"share/same-size.txt", "abcd"},
                                                                  {"share/kept/deep.txt", "deep"}};
        const QList<std::pair<const char *, const char *>> after{{"same.txt", "same"},
                                                                 {"lib/changed.so", "2.0.1"},
                                                                 {"lib/added.so", "added"},
                                                                 {"share/same-size.txt", "abce"},
                                                                 {"share/kept/deep.txt", "deep"}};
        for (const auto &[file, content] : before) {
            PackageSandbox::writeFile(previous + u'/' + QLatin1String(file), content);
            // The installation starts out equal to the previous tree, which is what a delta is
            // made against.
            sandbox.writeFile(sandbox.installed(QLatin1String(file)), content);
        }
        for (const auto &[file, content] : after)
            PackageSandbox::writeFile(source + u'/' + QLatin1String(file), content);

        PackageBuilder delta = builder(sandbox, source);
        // Setting previousDir makes the build a delta against that directory.
        delta.previousDir = previous;
        QVERIFY2(delta.build(), qPrintable(delta.errorString()));
        PackageArchive archive(delta.output);
        QList<PackageArchive::Entry> entries;
        QVERIFY(archive.entries(entries));
        QStringList names;
        for (const PackageArchive::Entry &entry : std::as_const(entries))
            names << QString::fromLatin1(entry.name);
        // Only the added file, the changed file and the same-size file are carried, with the
        // manifest last. gone.so has no entry, yet it is absent after installing, because the
        // expected tree is the new source.
        QCOMPARE(names, (QStringList{"lib/added.so", "lib/changed.so", "share/same-size.txt",
                                     "core.xml"}));

        QVERIFY(install(sandbox));
        Tree expected = contents(source);
        expected.insert("wiro", "#!/bin/sh\n");
        QCOMPARE(contents(sandbox.installDir()), expected);
    }

    // The publisher's commands as the README shows them: relative paths from the working
    // directory, the output's directory not yet there.
    void toolTakesRelativePaths()
    {
        PackageSandbox sandbox;
        const QString work = sandbox.path("work");
        PackageSandbox::writeFile(work + QStringLiteral("/core-2.0/lib/libwirocore.so"),
                                  "core 2.0");
        PackageSandbox::writeFile(work + QStringLiteral("/core-2.0/share/read me.txt"), "read me");
        sandbox.writeFile(sandbox.installed("lib/obsolete.so"), "obsolete");

        QProcess tool;
        tool.setWorkingDirectory(work);
        // The tool gets relative paths, an output directory that does not exist yet, and a source
        // directory with a trailing slash.
        tool.start(QStringLiteral(WIRO_PACKAGE_BINARY),
                   {"--project", "wiro", "--name", "core", "--type", "app", "--remove",
                    "lib/obsolete.so", "--out", "release/core.zip", "core-2.0/"});
        QVERIFY(tool.waitForFinished(30000));
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
        // The archive is moved to where install() reads it.
        QVERIFY(QFile::rename(work + QStringLiteral("/release/core.zip"),
                              sandbox.downloadDir() + QStringLiteral("core.zip")));

        QVERIFY(install(sandbox));
        // lib/obsolete.so is gone after installing, so the --remove option reached the installer.
        const Tree expected{{"lib/libwirocore.so", "core 2.0"},
                            {"share/read me.txt", "read me"},
                            {"wiro", "#!/bin/sh\n"}};
        QCOMPARE(contents(sandbox.installDir()), expected);
    }

    void keyPairs()
    {
        PackageSandbox sandbox;
        const QString keys = sandbox.path("keys");
        QProcess tool;
        tool.start(QStringLiteral(WIRO_PACKAGE_BINARY), {"--generate-key", keys});
        QVERIFY(tool.waitForFinished(30000));
        QCOMPARE(tool.exitCode(), 0);
        const QByteArray secret = PackageSandbox::readFile(keys + "/update-key.secret");
        // Standard output must not contain the secret key's text.
        QVERIFY(!tool.readAllStandardOutput().contains(secret.trimmed()));
        // Owner read and write only, that is mode 0600; for files, the User and Owner flags in
        // QFile mean the same bits.
        QCOMPARE(QFile::permissions(keys + "/update-key.secret"),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        // Both key files decode to 32 bytes, the size of an Ed25519 key.
        QCOMPARE(KeyFile::read(keys + "/update-key.pub").value(0).size(), 32);
        QCOMPARE(KeyFile::read(keys + "/update-key.secret").value(0).size(), 32);

        // A key pair is never overwritten.
        tool.start(QStringLiteral(WIRO_PACKAGE_BINARY), {"--generate-key", keys});
        QVERIFY(tool.waitForFinished(30000));
        // The second run fails with status 1, says the key pair exists already and leaves the
        // secret key byte-equal.
        QCOMPARE(tool.exitCode(), 1);
        QVERIFY(tool.readAllStandardError().contains("exists already"));
        QCOMPARE(PackageSandbox::readFile(keys + "/update-key.secret"), secret);
    }

    void badSecretKeysAreRefused_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: no file
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("message");
        // 32 bytes encoded as Base64 have the form of a secret key, so only the file mode is at
        // fault in the two mode rows.
        const QByteArray key = QByteArray(32, 'k').toBase64();
        // Because the content is empty, no file is written and the mode goes unused.
        QTest::newRow("missing") << QByteArray() << 0600 << "cannot read the secret key";
        QTest::newRow("readable by the group") << key << 0640 << "may be read by other users";
        QTest::newRow("readable by all") << key << 0644 << "may be read by other users";
        QTest::newRow("not Base64")
            << QByteArray("not a key at all") << 0600 << "is not an Ed25519 secret key";
        // 16 bytes decode fine as Base64 but are too short for a key.
        QTest::newRow("too short")
            << QByteArray(16, 'k').toBase64() << 0600 << "is not an Ed25519 secret key";
    }

    void badSecretKeysAreRefused()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, mode);
        QFETCH(QString, message);
        PackageSandbox sandbox;
        const QString secret = sandbox.path("secret.key");
        if (!content.isEmpty()) {
            PackageSandbox::writeFile(secret, content);
            // The mode is set after the file is written, so the requested permissions are the ones
            // the tool sees.
            QVERIFY(::chmod(QFile::encodeName(secret).constData(), static_cast<mode_t>(mode)) == 0);
        }
        PackageSandbox::writeFile(sandbox.path("source/a.txt"), "a");
        QProcess tool;
        tool.start(QStringLiteral(WIRO_PACKAGE_BINARY),
                   {"--project", "wiro", "--name", "core", "--type", "app", "--out",
                    sandbox.path("release/core.zip"), "--sign", secret, "--version", "2.0",
                    sandbox.path("source")});
        QVERIFY(tool.waitForFinished(30000));
        QCOMPARE(tool.exitCode(), 1);
        const QByteArray error = tool.readAllStandardError();
        QVERIFY2(error.contains(message.toUtf8()), error.constData());
        // Nothing is published with a key that is refused.
        QVERIFY(!QFileInfo::exists(sandbox.path("release")));
    }

    // A timestamp signed too far ahead would lock every later update of the component out:
    // the tool refuses one more than a day ahead of its clock, unless told otherwise.
    void farFutureTimestampIsRefused_data()
    {
        QTest::addColumn<qint64>("ahead");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<int>("status");
        // An hour ahead stays within the day the tool allows. Two days ahead fails with status 2
        // unless --allow-future-timestamp is given.
        QTest::newRow("an hour ahead") << qint64(3600) << false << 0;
        QTest::newRow("two days ahead") << qint64(2 * 86400) << false << 2;
        QTest::newRow("two days ahead, allowed") << qint64(2 * 86400) << true << 0;
    }

    void farFutureTimestampIsRefused()
    {
        QFETCH(qint64, ahead);
        QFETCH(bool, allowed);
        QFETCH(int, status);
        PackageSandbox sandbox;
        // generateKeyPair's result tests false when it succeeded.
        QVERIFY(!PackageSigner::generateKeyPair(sandbox.path("keys")));
        PackageSandbox::writeFile(sandbox.path("source/a.txt"), "a");
        // The timestamp is the current time plus ahead seconds.
        QStringList arguments{
            "--project",   "wiro",
            "--name",      "core",
            "--type",      "app",
            "--out",       sandbox.path("release/core.zip"),
            "--sign",      sandbox.path("keys/update-key.secret"),
            "--version",   "2.0",
            "--timestamp", QString::number(QDateTime::currentSecsSinceEpoch() + ahead)};
        if (allowed)
            arguments << "--allow-future-timestamp";
        QProcess tool;
        tool.start(QStringLiteral(WIRO_PACKAGE_BINARY), arguments << sandbox.path("source"));
        QVERIFY(tool.waitForFinished(30000));
        QCOMPARE(tool.exitCode(), status);
        // core.release, named after core.zip, exists only when the tool succeeded.
        QCOMPARE(QFileInfo::exists(sandbox.path("release/core.release")), status == 0);
        if (status != 0)
            QVERIFY(tool.readAllStandardError().contains("more than a day ahead"));
    }

    void signedPackageCarriesItsSeal()
    {
        PackageSandbox sandbox;
        QVERIFY(!PackageSigner::generateKeyPair(sandbox.path("keys")));
        PackageSandbox::writeFile(sandbox.path("source/a.txt"), "a");
        // A description already exists before signing. The tool keeps its description and
        // changelog values and adds the seal's keys.
        PackageSandbox::writeFile(sandbox.path("release/core.release"),
                                  "description=Core\nchangelog=\"one\\ntwo\"\n");
        QProcess tool;
        tool.start(QStringLiteral(WIRO_PACKAGE_BINARY),
                   {"--project", "wiro", "--name", "core", "--type", "app", "--out",
                    sandbox.path("release/core.zip"), "--sign",
                    sandbox.path("keys/update-key.secret"), "--version", "2.0", "--timestamp",
                    "1765500000", sandbox.path("source")});
        QVERIFY(tool.waitForFinished(30000));
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());

        QSettings description(sandbox.path("release/core.release"), QSettings::IniFormat);
        const QByteArray archive = PackageSandbox::readFile(sandbox.path("release/core.zip"));
        QCOMPARE(description.value("description").toString(), QStringLiteral("Core"));
        QCOMPARE(description.value("changelog").toString(), QStringLiteral("one\ntwo"));
        QCOMPARE(description.value("version").toString(), QStringLiteral("2.0"));
        QCOMPARE(description.value("timestamp").toString(), QStringLiteral("1765500000"));
        QCOMPARE(description.value("package").toString(), QStringLiteral("core.zip"));
        // size and sha256 describe the archive's bytes exactly as written.
        QCOMPARE(description.value("size").toLongLong(), archive.size());
        QCOMPARE(description.value("sha256").toByteArray(),
                 QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex());

        // What an updater holding the public key accepts, and nothing else.
        const auto sealed = [&](const std::string &version) {
            return Update("wiro", "core", "app", version,
                          description.value("description").toString().toStdString(), "", "", "", "",
                          description.value("changelog").toString().toStdString(), "",
                          description.value("critical").toString() == "true", 1765500000,
                          Update::Seal{description.value("size").toString().toStdString(),
                                       description.value("sha256").toString().toStdString(),
                                       description.value("signature").toString().toStdString(),
                                       description.value("signature2").toString().toStdString()});
        };
        QVERIFY(
            QFile::copy(sandbox.path("keys/update-key.pub"), sandbox.installed("update-key.pub")));
        const UpdateVerifier verifier = UpdateVerifier::load(sandbox.installDir(), {});
        // An empty refusal description means the update was accepted.
        QCOMPARE(verifier.refusal(sealed("2.0")).description(), QString());
        // The same seal with version 2.0.1 is refused, so the signature covers the version too.
        QVERIFY(verifier.refusal(sealed("2.0.1")));
    }

    // With patches, a changed file travels as a patch where that is smaller than the file: the
    // manifest names the SHA-256 of the file it applies to and of the result, and the patch
    // applied to the former file gives the new one.
    void deltaCarriesPatchesWhereTheyPay()
    {
        PackageSandbox sandbox;
        // 256 KiB of random bytes compress poorly, so the delta stays small only when this file
        // travels as a patch.
        const QByteArray former = PackageSandbox::randomBytes(256 * 1024, 7);
        QByteArray current = former;
        // Five bytes at offset 1000 are replaced and 18 bytes appended, so the new file differs
        // only slightly from the former one.
        current.replace(1000, 5, "wiro2");
        current += "a new symbol table";
        PackageSandbox::writeFile(sandbox.path("core-1.0/lib/libcore.so"), former);
        PackageSandbox::writeFile(sandbox.path("core-2.0/lib/libcore.so"), current);
        PackageSandbox::writeFile(sandbox.path("core-1.0/share/tiny.txt"), "1");
        PackageSandbox::writeFile(sandbox.path("core-2.0/share/tiny.txt"), "2");

        PackageBuilder delta = builder(sandbox, sandbox.path("core-2.0"));
        delta.previousDir = sandbox.path("core-1.0");
        delta.patches = true;
        QVERIFY2(delta.build(), qPrintable(delta.errorString()));
        // The whole delta stays under 4096 bytes against a file of 262144 bytes.
        QVERIFY(QFileInfo(delta.output).size() < 4096);

        PackageArchive archive(delta.output);
        QList<PackageArchive::Entry> entries;
        QVERIFY(archive.entries(entries));
        QMap<QString, QByteArray> content;
        PackageArchive::Buffers buffers;
        for (const PackageArchive::Entry &entry : std::as_const(entries)) {
            QByteArray bytes;
            QVERIFY(!archive.extract(
                entry,
                [&bytes](const char *data, qsizetype size) {
                    bytes.append(data, size);
                    return true;
                },
                buffers));
            content.insert(QString::fromLatin1(entry.name), bytes);
        }
        // The patch is stored under .wiro-patches with the file's relative path. tiny.txt travels
        // whole, since a one-byte file is smaller than any patch.
        QCOMPARE(content.keys(),
                 (QStringList{".wiro-patches/lib/libcore.so", "core.xml", "share/tiny.txt"}));
        const QByteArray manifest = content.value("core.xml");
        const QByteArray sha256 = [](const QByteArray &bytes) {
            return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
        }(former);
        // The manifest's patch element names the SHA-256 of the former file as base and of the new
        // file as result.
        QVERIFY2(manifest.contains(
                     "name=\"libcore.so\" action=\"patch\" base=\"" + sha256 + "\" result=\"" +
                     QCryptographicHash::hash(current, QCryptographicHash::Sha256).toHex() + '"'),
                 manifest.constData());
        QVERIFY(manifest.contains("name=\"tiny.txt\" action=\"add\""));

        QByteArray patched;
        const Problem applied =
            FilePatch::apply(former, content.value(".wiro-patches/lib/libcore.so"),
                             [&patched](const char *data, qsizetype size) {
                                 patched.append(data, size);
                                 return true;
                             });
        // apply's result tests false on success, and the patched bytes must equal the new file.
        QVERIFY2(!applied, qPrintable(applied.description()));
        QCOMPARE(patched, current);
        // Against another base, the patch fails its check.
        QByteArray other = former;
        // Flipping the lowest bit of byte 5 gives a base whose hash differs from the one the patch
        // names.
        other[5] = char(other[5] ^ 1);
        // Against that base, apply returns a problem, which tests true.
        QVERIFY(FilePatch::apply(other, content.value(".wiro-patches/lib/libcore.so"),
                                 [](const char *, qsizetype) { return true; }));
    }

    // A delta with patches, installed over the tree it was made from, gives the new tree; where
    // an installed file is not the one a patch was made for, the package fails before anything
    // changed, and the check made on the arrived package already says that it does not apply.
    void patchedDeltaInstalls_data()
    {
        QTest::addColumn<QByteArray>("installedLibrary");
        QTest::addColumn<bool>("installs");
        QTest::newRow("the file the patch was made for") << QByteArray() << true;
        QTest::newRow("a file changed by hand") << QByteArray("changed by hand") << false;
        QTest::newRow("no file") << QByteArray("<none>") << false;
    }

    void patchedDeltaInstalls()
    {
        QFETCH(QByteArray, installedLibrary);
        QFETCH(bool, installs);
        PackageSandbox sandbox;
        const QByteArray former = PackageSandbox::randomBytes(128 * 1024, 11);
        QByteArray current = former;
        current.replace(500, 4, "2.0!");
        const QList<std::pair<QString, QByteArray>> before{
            {"lib/libcore.so", former}, {"share/gone.txt", "gone"}, {"same.txt", "same"}};
        const QList<std::pair<QString, QByteArray>> after{
            {"lib/libcore.so", current}, {"share/new.txt", "new"}, {"same.txt", "same"}};
        for (const auto &[file, content] : before) {
            PackageSandbox::writeFile(sandbox.path("core-1.0/") + file, content);
            sandbox.writeFile(sandbox.installed(file), content);
        }
        for (const auto &[file, content] : after)
            PackageSandbox::writeFile(sandbox.path("core-2.0/") + file, content);
        if (installedLibrary == "<none>")
            QVERIFY(QFile::remove(sandbox.installed("lib/libcore.so")));
        else if (!installedLibrary.isEmpty())
            sandbox.writeFile(sandbox.installed("lib/libcore.so"), installedLibrary);
        // The full snapshot, which also covers directories and modes, is what a failed install
        // must leave unchanged.
        const Tree installedBefore = PackageSandbox::fullSnapshot(sandbox.installDir());

        PackageBuilder delta = builder(sandbox, sandbox.path("core-2.0"));
        delta.previousDir = sandbox.path("core-1.0");
        delta.patches = true;
        QVERIFY2(delta.build(), qPrintable(delta.errorString()));
        {
            const auto update = PackageSandbox::update("core");
            WiroUpdatePackage package(update.get(), sandbox.arguments(), sandbox.homeDir());
            // patchesApply takes an open descriptor of the arrived archive, which is closed again
            // right after the check.
            const int archive =
                ::open(QFile::encodeName(sandbox.downloadDir() + "core.zip").constData(),
                       O_RDONLY | O_CLOEXEC);
            QVERIFY(archive >= 0);
            const bool applies = package.patchesApply(archive);
            ::close(archive);
            // The check on the arrived archive predicts the install's outcome in every row.
            QCOMPARE(applies, installs);
            QStringList fileList;
            QCOMPARE(package.install(sandbox.downloadDir(), fileList), installs);
            if (!installs) {
                QCOMPARE(package.errorString(),
                         QStringLiteral("The installed file lib/libcore.so is not the one this "
                                        "update was made for."));
                // After the failure, unwind must succeed before the tree is compared with the one
                // taken before.
                QVERIFY(package.unwind(sandbox.downloadDir()));
            }
        }
        if (installs) {
            Tree expected = contents(sandbox.path("core-2.0"));
            expected.insert("wiro", "#!/bin/sh\n");
            QCOMPARE(contents(sandbox.installDir()), expected);
        } else {
            QCOMPARE(PackageSandbox::fullSnapshot(sandbox.installDir()), installedBefore);
        }
    }

    // A signed delta gets a description of its own, which names the version it updates and
    // starts as the full package's; the full package's stays as it was.
    void signedDeltaGetsADescriptionOfItsOwn()
    {
        PackageSandbox sandbox;
        QVERIFY(!PackageSigner::generateKeyPair(sandbox.path("keys")));
        PackageSandbox::writeFile(sandbox.path("core-1.0/a.txt"), "a");
        PackageSandbox::writeFile(sandbox.path("core-2.0/a.txt"), "a");
        PackageSandbox::writeFile(sandbox.path("core-2.0/b.txt"), "b");
        PackageSandbox::writeFile(sandbox.path("release/core-2.0.release"),
                                  "description=Core\nchangelog=\"one\\ntwo\"\n");
        // The common arguments come first, then further, then the source directory last.
        const auto package = [&](const QStringList &further) {
            QProcess tool;
            tool.start(QStringLiteral(WIRO_PACKAGE_BINARY),
                       QStringList{"--project", "wiro", "--name", "core", "--type", "app", "--sign",
                                   sandbox.path("keys/update-key.secret"), "--version", "2.0",
                                   "--timestamp", "1765500000"}
                           << further << sandbox.path("core-2.0"));
            return tool.waitForFinished(30000) && tool.exitCode() == 0;
        };
        // The full package is built first, and its description is kept to check that the delta
        // leaves it alone.
        QVERIFY(package({"--out", sandbox.path("release/core-2.0.zip")}));
        const QByteArray full = PackageSandbox::readFile(sandbox.path("release/core-2.0.release"));
        QVERIFY(package({"--out", sandbox.path("release/core-2.0-from-1.0.zip"), "--from",
                         sandbox.path("core-1.0"), "--from-version", "1.0"}));
        // Without --from-version, a signed delta would be offered to nobody.
        QVERIFY(!package(
            {"--out", sandbox.path("release/other.zip"), "--from", sandbox.path("core-1.0")}));

        // The full package's description is byte-equal after the delta was built.
        QCOMPARE(PackageSandbox::readFile(sandbox.path("release/core-2.0.release")), full);
        QSettings delta(sandbox.path("release/core-2.0-from-1.0.release"), QSettings::IniFormat);
        // The delta's own description is named after its archive and records the version it
        // updates from.
        QCOMPARE(delta.value("from").toString(), QStringLiteral("1.0"));
        QCOMPARE(delta.value("version").toString(), QStringLiteral("2.0"));
        QCOMPARE(delta.value("changelog").toString(), QStringLiteral("one\ntwo"));
        QCOMPARE(delta.value("package").toString(), QStringLiteral("core-2.0-from-1.0.zip"));
        const QByteArray archive =
            PackageSandbox::readFile(sandbox.path("release/core-2.0-from-1.0.zip"));
        QCOMPARE(delta.value("sha256").toByteArray(),
                 QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex());
    }

    // --sign changes only the keys of the seal: comments, order, quoting and every other line
    // stay byte for byte, and a key it owns is rewritten where it stood.
    void signingKeepsTheDescriptionAsWritten()
    {
        PackageSandbox sandbox;
        QVERIFY(!PackageSigner::generateKeyPair(sandbox.path("keys")));
        PackageSandbox::writeFile(sandbox.path("source/a.txt"), "a");
        // The description mixes comment styles, a blank line, a quoted value with an escaped
        // newline and a key with spaces around "=".
        const QByteArray written = "; Wiro core, kept by the release team\n"
                                   "changelog=\"Faster start\\nFewer reconnects\"\n"
                                   "\n"
                                   "# critical stays false until the next incident\n"
                                   "critical = false\n"
                                   "description=Wiro core, the messenger itself\n"
                                   "version=1.0\n"
                                   "webpage=https://wiro.im/\n";
        PackageSandbox::writeFile(sandbox.path("release/core.release"), written);
        QProcess tool;
        tool.start(QStringLiteral(WIRO_PACKAGE_BINARY),
                   {"--project", "wiro", "--name", "core", "--type", "app", "--out",
                    sandbox.path("release/core.zip"), "--sign",
                    sandbox.path("keys/update-key.secret"), "--version", "2.0", "--timestamp",
                    "1765500000", sandbox.path("source")});
        QVERIFY(tool.waitForFinished(30000));
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
        // It says what it wrote.
        const QByteArray said = tool.readAllStandardOutput();
        QVERIFY2(said.contains("core.zip") && said.contains("core.release") &&
                     said.contains("sha256"),
                 said.constData());

        QList<QByteArray> lines =
            PackageSandbox::readFile(sandbox.path("release/core.release")).split('\n');
        QList<QByteArray> expected = written.split('\n');
        // Index 6 is "version=1.0", which is rewritten where it stands. removeLast drops the empty
        // element after the final newline.
        expected[6] = "version=2.0";
        expected.removeLast();
        // The first eight lines, comments and spacing included, are kept byte for byte.
        QCOMPARE(lines.mid(0, expected.size()), expected);
        QStringList added;
        // The lines between the kept ones and the trailing empty element are the keys the tool
        // added, checked by name and in order.
        for (const QByteArray &line :
             lines.mid(expected.size(), lines.size() - expected.size() - 1))
            added << QString::fromLatin1(line.left(line.indexOf('=')));
        QCOMPARE(added, (QStringList{"project", "name", "type", "timestamp", "package", "size",
                                     "sha256", "signature", "signature2"}));
        // The file still ends with a newline.
        QCOMPARE(lines.last(), QByteArray());
    }

    void badInputIsRefused_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<BuilderChange>("change");
        QTest::addColumn<QString>("message");
        // none leaves the builder as it is, for rows where the bad input is the file name alone.
        const BuilderChange none = [](PackageBuilder &, const PackageSandbox &) {
        };
        QTest::newRow("missing source")
            << QString()
            << BuilderChange([](PackageBuilder &package, const PackageSandbox &sandbox) {
                   package.sourceDir = sandbox.path("nothing");
               })
            << "no such directory";
        QTest::newRow("unknown type")
            << "a.txt" << BuilderChange([](PackageBuilder &package, const PackageSandbox &) {
                   package.type = QStringLiteral("theme");
               })
            << "unknown type \"theme\"";
        QTest::newRow("backslash in a name")
            << "a\\b.txt" << none
            << "file name the installer refuses (a backslash, \"..\" or an absolute path): "
               "a\\b.txt";
        QTest::newRow("name outside Latin-1")
            << "żółw.txt" << none
            << "file name the installer refuses (characters beyond Latin-1, which archive "
               "names cannot carry to it): żółw.txt";
        // "d/" plus 254 characters make a path of 256 bytes, one over the limit.
        QTest::newRow("path of 256 bytes")
            << "d/" + QString(254, u'n') << none << "longer than 255 bytes";
        // The name follows the pattern project_name_type.so for this package's project, name and
        // type.
        QTest::newRow("reserved name")
            << "wiro_core_app.so" << none << "are removed, never installed";
        // A source file may not take the manifest's name, which is the package name plus ".xml".
        QTest::newRow("file named like the manifest")
            << "core.xml" << none << "named like the manifest: core.xml";
        QTest::newRow("removal leaving the installation")
            << "a.txt" << BuilderChange([](PackageBuilder &package, const PackageSandbox &) {
                   package.removals = QStringList{QStringLiteral("../x")};
               })
            << "path to remove name the installer refuses (a backslash, \"..\" or an absolute "
               "path): ../x";
        QTest::newRow("archive not named .zip")
            << "a.txt" << BuilderChange([](PackageBuilder &package, const PackageSandbox &sandbox) {
                   package.output = sandbox.downloadDir() + QStringLiteral("core.tar");
               })
            << "must end with .zip";
    }

    void badInputIsRefused()
    {
        QFETCH(QString, file);
        QFETCH(BuilderChange, change);
        QFETCH(QString, message);
        PackageSandbox sandbox;
        const QString source = sandbox.path("source");
        QVERIFY(QDir().mkpath(source));
        if (!file.isEmpty()) {
            // Parent directories are made first, such as "d" for the long path, so that the empty
            // file can be created.
            QVERIFY(QDir().mkpath(QFileInfo(source + u'/' + file).path()));
            QFile created(source + u'/' + file);
            QVERIFY(created.open(QIODevice::WriteOnly));
        }
        PackageBuilder package = builder(sandbox, source);
        // The row's change is applied after the good builder is made, so each row varies just one
        // thing.
        change(package, sandbox);

        QVERIFY(!package.build());
        QVERIFY2(package.errorString().contains(message), qPrintable(package.errorString()));
        // A refused build leaves no file in the download directory.
        QCOMPARE(QDir(sandbox.downloadDir()).entryList(QDir::Files), QStringList());
    }
};

QTEST_MAIN(TestWiroPackage)
#include "tst_wiropackage.moc"
