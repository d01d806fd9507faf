/*
 * Removes a mix of paths and closes a batch of freshly written descriptors through
 * JournalFileSystem. Each test runs twice: once against JournalFileSystem::posix() and once
 * against a default-constructed instance, with the row name choosing between them. The results are
 * checked against what unlink and close give: per-path errno values, the files that remain
 * afterwards, and the written content read back from disk.
 */
#include "package/JournalFileSystem.h"
#include "tests/support/PackageSandbox.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// The calls on many files at once give what the calls one by one give, whether the kernel
// carries them out in batches (the real file system) or each is made in turn (the default a
// test's file system inherits), and across more files than one batch holds.
class TestJournalFileSystem : public QObject
{
    Q_OBJECT

private:
    static constexpr int manyFiles = 150;

    // Default-constructed, so it keeps whatever per-call behaviour JournalFileSystem provides
    // unless a subclass overrides it. It is a member so fileSystem can hand out a reference that
    // outlives the call.
    JournalFileSystem oneByOne;

    JournalFileSystem &fileSystem(const QByteArray &kind)
    {
        // Any kind other than exactly "real" selects the one-by-one instance, so the row names in
        // the _data function must match this string.
        return kind == "real" ? JournalFileSystem::posix() : oneByOne;
    }

private slots:
    void removesEachPathAsUnlinkDoes_data()
    {
        QTest::addColumn<QByteArray>("kind");
        QTest::newRow("real") << QByteArray("real");
        QTest::newRow("one by one") << QByteArray("one by one");
    }

    void removesEachPathAsUnlinkDoes()
    {
        QFETCH(QByteArray, kind);
        QTemporaryDir root;
        QList<QByteArray> paths;
        QList<int> expected;
        for (int index = 0; index < manyFiles; ++index) {
            const QString path = root.filePath(QStringLiteral("files/%1").arg(index));
            PackageSandbox::writeFile(path, QByteArray::number(index));
            paths << QFile::encodeName(path);
            // Every regular file is expected to unlink without error, so its result slot is 0.
            expected << 0;
        }
        PackageSandbox::writeFile(root.filePath("target"), "stays");
        // The link itself must go while "target" stays, which the readFile check below confirms:
        // unlinkEach must not follow links.
        QVERIFY(QFile::link(root.filePath("target"), root.filePath("files/link")));
        QVERIFY(QDir().mkpath(root.filePath("files/directory")));
        paths << QFile::encodeName(root.filePath("files/link"))
              << QFile::encodeName(root.filePath("files/missing"))
              << QFile::encodeName(root.filePath("files/directory"));
        // Results line up with paths by position. The link gives 0, the absent name ENOENT, and
        // the directory EISDIR, which is what unlink reports for a directory on Linux.
        expected << 0 << ENOENT << EISDIR;

        QCOMPARE(fileSystem(kind).unlinkEach(paths), expected);
        // Only the directory survives: all 150 numbered files and the link are gone. QDir::System
        // is included so that any link left behind would also be listed.
        QCOMPARE(QDir(root.filePath("files"))
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                 QStringList{"directory"});
        QCOMPARE(PackageSandbox::readFile(root.filePath("target")), QByteArray("stays"));
        // An empty list must give an empty result rather than fail.
        QCOMPARE(fileSystem(kind).unlinkEach({}), QList<int>{});
    }

    // Reuses the same two rows, so writeBackAndClose is also checked both in batches and one by
    // one.
    void closesEachWrittenFileWithItsContent_data() { removesEachPathAsUnlinkDoes_data(); }

    void closesEachWrittenFileWithItsContent()
    {
        QFETCH(QByteArray, kind);
        QTemporaryDir root;
        QList<int> descriptors;
        for (int index = 0; index < manyFiles; ++index) {
            const QByteArray path = QFile::encodeName(root.filePath(QString::number(index)));
            const int descriptor = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            QVERIFY(descriptor >= 0);
            QVERIFY(
                fileSystem(kind).writeAll(descriptor, QByteArray(4096, char('a' + index % 26))));
            descriptors << descriptor;
        }

        // Hands every descriptor over; the test never closes them itself.
        fileSystem(kind).writeBackAndClose(descriptors);

        for (int index = 0; index < manyFiles; ++index) {
            // Cleared so that the EBADF checked next can only come from this fcntl call.
            errno = 0;
            // F_GETFD fails with EBADF on a descriptor that is no longer open, which shows this
            // one was closed.
            QCOMPARE(::fcntl(descriptors.at(index), F_GETFD), -1);
            QCOMPARE(errno, EBADF);
            QCOMPARE(PackageSandbox::readFile(root.filePath(QString::number(index))),
                     QByteArray(4096, char('a' + index % 26)));
        }
    }
};

// QTEST_GUILESS_MAIN builds a QCoreApplication and runs every private slot, each _data function
// before its test.
QTEST_GUILESS_MAIN(TestJournalFileSystem)
#include "tst_journalfilesystem.moc"
