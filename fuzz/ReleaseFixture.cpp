/*
 * Makes, in a temporary directory, a release directory with one component's package and
 * description, a sibling directory with a file, a relative link to the package and an absolute
 * link to the sibling's file. instance holds it in a function-local static, so the tree is made
 * once per process.
 */
#include "ReleaseFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

void write(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
}

QString prepared(const QTemporaryDir &root)
{
    QString release = root.filePath(QStringLiteral("release"));
    QDir().mkpath(release);
    QDir().mkpath(release + QStringLiteral("-sibling"));
    write(release + QStringLiteral("-sibling/secret"), "secret");
    write(release + QStringLiteral("/core-2.0.zip"), QByteArray(1000, 'z') + "end");
    write(release + QStringLiteral("/core.release"),
          "project=wiro\nname=core\ntype=app\nversion=2.0\ndescription=Core\n"
          "changelog=\"a\\nb\"\ncritical=false\ntimestamp=1765500000\npackage=core-2.0.zip\n");
    QFile::link(QStringLiteral("core-2.0.zip"), release + QStringLiteral("/alias.zip"));
    QFile::link(release + QStringLiteral("-sibling/secret"), release + QStringLiteral("/out.zip"));
    return release;
}

} // namespace

const ReleaseFixture &ReleaseFixture::instance()
{
    static const ReleaseFixture fixture;
    return fixture;
}

// Members start in declaration order: root first, then canonicalDir, whose initialiser builds the
// tree, so it exists before releaseServer is constructed.
ReleaseFixture::ReleaseFixture()
    : canonicalDir(QFileInfo(prepared(root)).canonicalFilePath()),
      releaseServer(root.filePath(QStringLiteral("release")))
{
}
