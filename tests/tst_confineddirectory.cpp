/*
 * Checks ConfinedDirectory against a fixed tree. The root holds install, a sibling install-evil
 * whose name starts the same way, and links inside install that lead out to the sibling or back
 * into lib. In the resolve rows, paths stay textual and the result is install plus the cleaned
 * path. In the resolveFollowingLinks rows, the result is a canonical path. An empty result in
 * either table means refused.
 */
#include "formats/ConfinedDirectory.h"
#include "tests/support/PackageSandbox.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

// Paths from archives, manifests and HTTP requests resolved inside a directory: never outside
// it, lexically or through a symbolic link, and never the directory itself.
class TestConfinedDirectory : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir root;

    QString inside() const { return root.filePath("install"); }

private slots:
    void initTestCase()
    {
        // Built once for all rows, which only read it.
        PackageSandbox::writeFile(root.filePath("install/lib/a"), "a");
        PackageSandbox::writeFile(root.filePath("install-evil/secret"), "secret");
        // An absolute link to the sibling directory and one to a file in it: the two ways out.
        QVERIFY(QFile::link(root.filePath("install-evil"), root.filePath("install/out")));
        QVERIFY(QFile::link(root.filePath("install-evil/secret"), root.filePath("install/secret")));
        // Relative links, so they stay inside install wherever the temporary directory is.
        QVERIFY(QFile::link("lib", root.filePath("install/alias")));
        QVERIFY(QFile::link("lib/a", root.filePath("install/a-link")));
    }

    void resolve_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("resolved"); // below the directory; empty: refused
        QTest::newRow("plain") << "lib/a"
                               << "lib/a";
        QTest::newRow("not there yet") << "new/deeper/file"
                                       << "new/deeper/file";
        QTest::newRow("dot segments") << "./lib/./a"
                                      << "lib/a";
        QTest::newRow("dot-dot that stays inside") << "lib/../lib/a"
                                                   << "lib/a";
        QTest::newRow("leading separators") << "//lib/a"
                                            << "lib/a";
        QTest::newRow("dot-dot out") << "../secret"
                                     << "";
        // Leaving and re-entering is accepted: only where the cleaned path ends up counts.
        QTest::newRow("dot-dot out and back in") << "lib/../../install/lib/a"
                                                 << "lib/a";
        // A bare string-prefix test on the directory's path would let this sibling through; it
        // must be refused.
        QTest::newRow("sibling with the same beginning") << "../install-evil/secret"
                                                         << "";
        QTest::newRow("the directory itself") << ""
                                              << "";
        QTest::newRow("the directory itself, dotted") << "."
                                                      << "";
        QTest::newRow("the directory itself, by dot-dot") << "lib/.."
                                                          << "";
        QTest::newRow("through a link leading out") << "out/secret"
                                                    << "";
        // Even where the rest of the path does not exist, the existing link on the way is checked.
        QTest::newRow("below a link leading out, not there yet") << "out/new/file"
                                                                 << "";
        // Naming the link itself is allowed, because the path does not pass through it.
        QTest::newRow("a link leading out, itself") << "out"
                                                    << "out";
        QTest::newRow("through a link inside") << "alias/a"
                                               << "alias/a";
    }

    void resolve()
    {
        QFETCH(QString, relative);
        QFETCH(QString, resolved);
        // Expected results are built by joining text, so resolve must not canonicalise install.
        const QString expected = resolved.isEmpty() ? QString() : inside() + u'/' + resolved;
        QCOMPARE(ConfinedDirectory(inside()).resolve(relative), expected);
    }

    void resolveFollowingLinks_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("resolved");
        QTest::newRow("a file") << "lib/a"
                                << "lib/a";
        QTest::newRow("a link to a file inside") << "a-link"
                                                 << "lib/a";
        QTest::newRow("a link to a file outside") << "secret"
                                                  << "";
        QTest::newRow("through a link to a directory outside") << "out/secret"
                                                               << "";
        QTest::newRow("missing") << "lib/none"
                                 << "";
    }

    void resolveFollowingLinks()
    {
        QFETCH(QString, relative);
        QFETCH(QString, resolved);
        // The temporary directory's own path may contain links, hence the canonical form here.
        // a-link comes back as its target, and a missing file is refused, unlike resolve's row for
        // a path that is not there yet.
        const QString canonical = QFileInfo(inside()).canonicalFilePath();
        const QString expected = resolved.isEmpty() ? QString() : canonical + u'/' + resolved;
        QCOMPARE(ConfinedDirectory(inside()).resolveFollowingLinks(relative), expected);
    }
};

QTEST_GUILESS_MAIN(TestConfinedDirectory)
#include "tst_confineddirectory.moc"
