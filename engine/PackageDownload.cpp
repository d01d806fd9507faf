#include "PackageDownload.h"

#include "catalogue/translated.h"
#include "engine/PrivateDirectory.h"
#include "package/removeDir.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>

namespace {

// Packages stream to disk through a bounded buffer: no package is ever held in memory whole.
constexpr qint64 downloadBufferSize = 256 * 1024;

QString widened(const std::string &bytes)
{
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

} // namespace

PackageDownload::PackageDownload(const UpdateServerAddress &serverAddress,
                                 const QString &temporaryLocation)
    : server(serverAddress)
{
    // Without a usable temporary location (a TMPDIR that does not exist) there is no download
    // directory, rather than one at the file-system root.
    if (temporaryLocation.isEmpty())
        return;
    const QString wanted = temporaryLocation + QStringLiteral("/wupdates");
    downloadDir = PrivateDirectory::claim(wanted);
    freshDownloadDir = PrivateDirectory::isFresh(downloadDir, wanted);
}

PackageDownload::~PackageDownload()
{
    dropReply();
    // A directory of this run alone goes once it is empty.
    if (freshDownloadDir)
        QDir().rmdir(downloadDir);
}

QString PackageDownload::packageFile(const Update &update) const
{
    const QString path = QUrl(widened(update.getLink())).path();
    const QStringList segments = path.split(u'/', Qt::SkipEmptyParts);
    const bool unsafe = segments.isEmpty() || path.endsWith(u'/') || path.contains(QChar(u'\0')) ||
                        segments.contains(QStringLiteral("..")) ||
                        segments.contains(QStringLiteral("."));
    if (downloadDir.isEmpty() || unsafe)
        return QString();
    return downloadDir + u'/' + path;
}

void PackageDownload::start(const QVector<Update *> &packages,
                            const UpdateVerifier &packageVerifier)
{
    updates = packages;
    verifier = &packageVerifier;
    error.clear();
    phase = Phase::Sizing;
    totalBytes = 0;
    bytesOfEarlierPackages = 0;
    if (downloadDir.isEmpty()) {
        fail(translated("translation",
                        "There is no temporary directory to download the updates into."));
        return;
    }
    if (!server.isValid()) {
        fail(server.errorString());
        return;
    }
    // Every link and every signature is checked before anything is requested, so that a bad
    // one downloads nothing.
    for (const Update *update : std::as_const(updates)) {
        if (packageFile(*update).isEmpty()) {
            fail(translated("translation",
                            "The update %1 has a link that cannot be saved safely: %2")
                     .arg(widened(update->getName()), widened(update->getLink())));
            return;
        }
        if (const Problem refusal = verifier->refusal(*update)) {
            fail(refusal.description());
            return;
        }
    }
    current = -1;
    advance();
}

void PackageDownload::abort()
{
    phase = Phase::Stopped;
    dropReply();
    removePartialFile();
}

void PackageDownload::sendRequest()
{
    const Update &update = *updates.at(current);
    const bool downloading = phase == Phase::Downloading;
    if (downloading) {
        emit packageStarted(widened(update.getName()));
        bytesOfCurrentPackage = 0;
        packageCheck = verifier->packageCheck(update);
        const QString local = packageFile(update);
        QDir().mkpath(QFileInfo(local).path());
        file.setFileName(local);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            fail(translated("translation", "Cannot create file %1 (%2)")
                     .arg(local, file.errorString()));
            return;
        }
    }

    // Only the link's host and path count: packages come by plain HTTP from the HTTP port.
    const QUrl link(widened(update.getLink()));
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(link.host());
    url.setPort(server.httpPort());
    url.setPath(link.path(QUrl::FullyEncoded), QUrl::TolerantMode);

    QNetworkRequest request(url);
    request.setTransferTimeout(networkWait);
    reply = downloading ? http.get(request) : http.head(request);
    connect(reply, &QNetworkReply::metaDataChanged, this, &PackageDownload::readHeaders);
    connect(reply, &QNetworkReply::finished, this, &PackageDownload::endRequest);
    if (downloading) {
        reply->setReadBufferSize(downloadBufferSize);
        connect(reply, &QNetworkReply::readyRead, this, &PackageDownload::writeReceivedData);
        connect(reply, &QNetworkReply::downloadProgress, this, &PackageDownload::countReceived);
    }
}

void PackageDownload::advance()
{
    // After the last HEAD (or at once, without packages), the GETs start from the first.
    if (++current == updates.size() && phase == Phase::Sizing) {
        phase = Phase::Downloading;
        current = 0;
    }
    if (current < updates.size()) {
        sendRequest();
        return;
    }
    phase = Phase::Idle;
    // Handed over once the reply's own signal has returned: what follows never runs nested in
    // a network reply.
    QMetaObject::invokeMethod(this, &PackageDownload::finished, Qt::QueuedConnection);
}

QString PackageDownload::currentName() const
{
    return widened(updates.at(current)->getName());
}

Problem PackageDownload::replyProblem() const
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 400) {
        const QString reason =
            reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        return Problem(translated("translation", "Error %1 (%2) while downloading %3")
                           .arg(QString::number(status), reason, currentName()));
    }
    if (reply->error() == QNetworkReply::OperationCanceledError)
        return Problem(
            translated("translation", "The download of %1 stalled: nothing arrived for %2 seconds.")
                .arg(currentName(), QString::number(networkWait / 1000.0)));
    if (reply->error() != QNetworkReply::NoError)
        return Problem(translated("translation", "Error while downloading %1: %2")
                           .arg(currentName(), reply->errorString()));
    return Problem();
}

void PackageDownload::readHeaders()
{
    if (!reply || !reply->isRunning())
        return;
    if (const Problem problem = replyProblem())
        fail(problem.description());
}

void PackageDownload::writeReceivedData()
{
    if (!reply || phase != Phase::Downloading)
        return;
    // An error page is never saved as a package.
    if (const Problem problem = replyProblem()) {
        fail(problem.description());
        return;
    }
    const QByteArray data = reply->readAll();
    // Bytes beyond the signed size are never written: the transfer stops at once.
    if (!packageCheck.add(data)) {
        fail(translated("translation", "The package %1 is not the one the publisher signed.")
                 .arg(currentName()));
        return;
    }
    if (file.write(data) != data.size())
        fail(translated("translation", "Cannot write file %1 (%2)")
                 .arg(file.fileName(), file.errorString()));
}

void PackageDownload::countReceived(qint64 received)
{
    bytesOfEarlierPackages += received - bytesOfCurrentPackage;
    bytesOfCurrentPackage = received;
    const qint64 percent = totalBytes > 0 ? bytesOfEarlierPackages * 100 / totalBytes : 0;
    emit progress(static_cast<int>(qBound(qint64(0), percent, qint64(100))));
}

void PackageDownload::endRequest()
{
    if (!reply)
        return;
    if (const Problem problem = replyProblem()) {
        fail(problem.description());
        return;
    }
    if (phase == Phase::Sizing) {
        totalBytes +=
            qMax<qint64>(0, reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
        dropReply();
        advance();
        return;
    }
    writeReceivedData();
    if (!reply)
        return; // failed while writing
    if (!packageCheck.matches()) {
        fail(translated("translation", "The package %1 is not the one the publisher signed.")
                 .arg(currentName()));
        return;
    }
    dropReply();
    file.close();
    advance();
}

void PackageDownload::fail(const QString &message)
{
    phase = Phase::Stopped;
    error = message;
    dropReply();
    removePartialFile();
    emit failed(message);
}

void PackageDownload::removePartialFile()
{
    // A package that did not arrive whole is never left to be installed.
    if (file.isOpen()) {
        file.close();
        file.remove();
    }
}

void PackageDownload::dropReply()
{
    // Deleting a reply aborts its transfer. It is not aborted in place: this may run inside one
    // of the reply's own signals, while it is still reporting the outcome.
    if (reply) {
        disconnect(reply, nullptr, this, nullptr);
        reply->deleteLater();
        reply = nullptr;
    }
}

void PackageDownload::clear()
{
    if (downloadDir.isEmpty())
        return;
    removeDir(downloadDir);
    QStringList made;
    QDirIterator walk(downloadDir,
                      QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                      QDirIterator::Subdirectories);
    while (walk.hasNext())
        made << walk.next();
    // Deepest first, so that each is empty when its turn comes.
    std::sort(made.begin(), made.end(),
              [](const QString &a, const QString &b) { return a.count(u'/') > b.count(u'/'); });
    for (const QString &path : std::as_const(made))
        QDir().rmdir(path);
}
