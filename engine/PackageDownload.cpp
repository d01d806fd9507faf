#include "PackageDownload.h"

#include "catalogue/RunTimings.h"
#include "catalogue/translated.h"
#include "engine/PrivateDirectory.h"
#include "engine/RangeAnswer.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Packages stream to disk through a bounded buffer: no package is ever held in memory whole.
constexpr qint64 downloadBufferSize = 1024 * 1024;

QString widened(const std::string &bytes)
{
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

} // namespace

PackageDownload::PackageDownload(const UpdateServerAddress &serverAddress,
                                 const QString &temporaryLocation, const QString &privateLocation)
    : server(serverAddress)
{
    // Without a usable location (a TMPDIR that does not exist, and no private one) there is
    // no download directory, rather than one at the file-system root.
    downloadDir.open(temporaryLocation, privateLocation);
    rateCheck.setInterval(defaultRateWindowMs);
    connect(&rateCheck, &QTimer::timeout, this, &PackageDownload::checkRate);
    retryPause.setSingleShot(true);
    connect(&retryPause, &QTimer::timeout, this, &PackageDownload::sendRequest);
}

PackageDownload::~PackageDownload()
{
    dropReply();
    clear();
}

void PackageDownload::setRateFloor(qint64 bytesPerSecond, int windowMs)
{
    rateFloor = bytesPerSecond;
    rateCheck.setInterval(windowMs);
}

QByteArray PackageDownload::signedSha256(const Update &update)
{
    return QByteArray::fromStdString(update.getSeal().sha256);
}

QUrl PackageDownload::requestUrl(const Update &update) const
{
    // Only the link's host and path count: packages come by plain HTTP from the HTTP port.
    const QUrl link(widened(update.getLink()));
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(link.host());
    url.setPort(server.httpPort());
    url.setPath(link.path(QUrl::FullyEncoded), QUrl::TolerantMode);
    return url;
}

// Takes over the partial packages that earlier runs left for the packages of this run.
void PackageDownload::holdPartialPackages()
{
    QList<PartialPackages::Offered> offered;
    for (const Update *update : std::as_const(updates))
        offered.append({requestUrl(*update).toString(), signedSha256(*update)});
    partials.holdMatching(offered);
}

// Goes on with the partial package of an earlier run that is held for the current package: its
// bytes are checked again from the first, and counted as arrived.
bool PackageDownload::resumeHeldPackage()
{
    const std::optional<PartialPackages::Record> partial = partials.takeHeld(current);
    const int descriptor = partial ? downloadDir.openFile(fileName(current)) : -1;
    if (descriptor < 0)
        return false;
    qint64 kept = 0;
    bool usable = file.open(descriptor, QIODevice::ReadWrite | QIODevice::Unbuffered,
                            QFileDevice::DontCloseHandle);
    QByteArray piece(downloadBufferSize, Qt::Uninitialized);
    for (qint64 length; usable && (length = file.read(piece.data(), piece.size())) > 0;) {
        usable = packageCheck.add(piece.left(length));
        kept += length;
    }
    if (!usable || (partial->size >= 0 && kept > partial->size)) {
        file.close();
        ::close(descriptor);
        downloadDir.removeFile(fileName(current));
        packageCheck = verifier->packageCheck(*updates.at(current));
        return false;
    }
    archives.append(descriptor);
    bytesWritten = kept;
    validator = partial->validator;
    wholeSize = partial->size;
    bodyStarted = true;
    recorded = partials.writeRecord(current, *partial);
    requestOffset = kept;
    countReceived(0);
    return true;
}

PartialPackages::Record PackageDownload::currentPartial() const
{
    const Update &update = *updates.at(current);
    return {requestUrl(update).toString(), validator, wholeSize, signedSha256(update)};
}

Problem PackageDownload::refusal(const Update &update) const
{
    if (!isSafeLink(update))
        return Problem(
            translated("translation", "The update %1 has a link that cannot be saved safely: %2")
                .arg(update.displayName(), widened(update.getLink())));
    return verifier->refusal(update);
}

bool PackageDownload::isSafeLink(const Update &update)
{
    const QString path = QUrl(widened(update.getLink())).path();
    const QStringList segments = path.split(u'/', Qt::SkipEmptyParts);
    return !segments.isEmpty() && !path.endsWith(u'/') && !path.contains(QChar(u'\0')) &&
           !segments.contains(QStringLiteral("..")) && !segments.contains(QStringLiteral("."));
}

void PackageDownload::start(const QVector<Update *> &packages,
                            const UpdateVerifier &packageVerifier)
{
    clear();
    updates = packages;
    verifier = &packageVerifier;
    error.clear();
    phase = Phase::Sizing;
    totalBytes = 0;
    bytesOfEarlierPackages = 0;
    if (!downloadDir.isOpen()) {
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
        if (const Problem refused = refusal(*update)) {
            fail(refused.description());
            return;
        }
    }
    holdPartialPackages();
    current = -1;
    bytesAtWindowStart = 0;
    rateCheck.start();
    downloadClock.start();
    advance();
}

void PackageDownload::abort()
{
    phase = Phase::Stopped;
    rateCheck.stop();
    retryPause.stop();
    dropReply();
    leavePartialFile();
}

void PackageDownload::checkRate()
{
    // The received bytes of the window, whatever the server announced.
    const qint64 received = bytesOfEarlierPackages - bytesAtWindowStart;
    bytesAtWindowStart = bytesOfEarlierPackages;
    if (phase != Phase::Downloading || !reply ||
        received * 1000 >= rateFloor * rateCheck.interval())
        return;
    failOrRetry(
        translated("translation",
                   "The download of %1 is too slow: less than %2 bytes a second arrived in %3 "
                   "seconds.")
            .arg(currentName(), QString::number(rateFloor),
                 QString::number(rateCheck.interval() / 1000.0)));
}

bool PackageDownload::openPackageFile()
{
    const Update &update = *updates.at(current);
    emit packageStarted(widened(update.getName()));
    bytesOfCurrentPackage = 0;
    bytesWritten = 0;
    recorded = false;
    validator.clear();
    wholeSize = -1;
    bodyStarted = false;
    retries = 0;
    packageCheck = verifier->packageCheck(update);
    if (resumeHeldPackage())
        return true;
    const int descriptor = downloadDir.createFile(fileName(current));
    if (descriptor < 0 || !file.open(descriptor, QIODevice::WriteOnly | QIODevice::Unbuffered,
                                     QFileDevice::DontCloseHandle)) {
        fail(translated("translation", "Cannot create file %1 (%2)")
                 .arg(downloadDir.path() + fileName(current),
                      QString::fromLocal8Bit(std::strerror(errno))));
        if (descriptor >= 0)
            ::close(descriptor);
        return false;
    }
    archives.append(descriptor);
    return true;
}

void PackageDownload::sendRequest()
{
    const Update &update = *updates.at(current);
    const bool downloading = phase == Phase::Downloading;
    if (downloading && !file.isOpen() && !openPackageFile())
        return;

    QNetworkRequest request(requestUrl(update));
    request.setTransferTimeout(networkWait);
    // The link's host and path are all that count: a redirect is a failure, not a detour.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // A package that broke off goes on from its first missing byte, if the server still has the
    // version whose first part arrived.
    requestOffset = downloading ? bytesWritten : 0;
    answerChecked = false;
    if (requestOffset > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(requestOffset) + '-');
        if (!validator.isEmpty())
            request.setRawHeader("If-Range", validator);
    }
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
    rateCheck.stop();
    RunTimings::add("download", downloadClock.nsecsElapsed());
    // Handed over once the reply's own signal has returned: what follows never runs nested in
    // a network reply.
    QMetaObject::invokeMethod(this, &PackageDownload::finished, Qt::QueuedConnection);
}

QString PackageDownload::currentName() const
{
    return updates.at(current)->displayName();
}

Problem PackageDownload::replyProblem() const
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 300) {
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
    if (phase == Phase::Downloading && !answerChecked && !acceptAnswer())
        return;
    if (const Problem problem = replyProblem())
        failOrRetry(problem.description());
}

// Whether the answer under way is to be stored: the package from its first byte, or the rest of
// the part on disk. A part that does not follow on starts the package again from its first byte.
bool PackageDownload::acceptAnswer()
{
    answerChecked = true;
    RangeAnswer::Request asked;
    asked.offset = requestOffset;
    asked.validator = validator;
    asked.wholeSize = wholeSize;
    RangeAnswer::Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.contentRange = reply->rawHeader("Content-Range");
    answer.validator = answerValidator();
    switch (RangeAnswer::decide(asked, answer)) {
    case RangeAnswer::Verdict::Continues:
        bodyStarted = true;
        return true;
    case RangeAnswer::Verdict::StartAgain:
        restartPackage();
        dropReply();
        sendRequest();
        return false;
    case RangeAnswer::Verdict::Unrequested:
        // None of its bytes is stored.
        dropReply();
        failOrRetry(
            translated("translation", "The server sent a part of %1 that was not asked for.")
                .arg(currentName()));
        return false;
    case RangeAnswer::Verdict::ErrorStatus:
        return true;
    case RangeAnswer::Verdict::Whole:
        break;
    }
    if (requestOffset > 0)
        restartPackage();
    validator = answer.validator;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    wholeSize = length.isValid() ? length.toLongLong() : -1;
    bodyStarted = true;
    recorded = partials.writeRecord(current, currentPartial());
    return true;
}

QByteArray PackageDownload::answerValidator() const
{
    const QByteArray entityTag = reply->rawHeader("ETag");
    return entityTag.isEmpty() ? reply->rawHeader("Last-Modified") : entityTag;
}

void PackageDownload::restartPackage()
{
    file.resize(0);
    file.seek(0);
    packageCheck = verifier->packageCheck(*updates.at(current));
    bytesWritten = 0;
    requestOffset = 0;
    validator.clear();
    wholeSize = -1;
    partials.removeRecord(current);
    recorded = false;
}

void PackageDownload::writeReceivedData()
{
    if (!reply || phase != Phase::Downloading)
        return;
    if (!answerChecked && !acceptAnswer())
        return;
    // An error page is never saved as a package.
    if (const Problem problem = replyProblem()) {
        failOrRetry(problem.description());
        return;
    }
    storeReceived();
}

bool PackageDownload::storeReceived()
{
    const QByteArray data = reply->readAll();
    // Bytes beyond the signed size are never written: the transfer stops at once.
    if (!packageCheck.add(data)) {
        fail(translated("translation", "The package %1 is not the one the publisher signed.")
                 .arg(currentName()));
        return false;
    }
    if (file.write(data) != data.size()) {
        fail(translated("translation", "Cannot write file %1 (%2)")
                 .arg(file.fileName(), file.errorString()));
        return false;
    }
    bytesWritten += data.size();
    return true;
}

void PackageDownload::failOrRetry(const QString &message)
{
    const int status =
        reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    // A transfer that broke off is asked for again, with what arrived kept; an error status
    // is the server's answer, and final.
    if (phase != Phase::Downloading || !bodyStarted || status >= 300) {
        fail(message);
        return;
    }
    if (retries >= retryPauses.size()) {
        // What arrived stays for a later run.
        if (!reply || !answerChecked || storeReceived())
            fail(message, true);
        return;
    }
    if (reply && answerChecked && !storeReceived())
        return;
    dropReply();
    retryPause.start(retryPauses.at(retries++));
}

void PackageDownload::countReceived(qint64 received)
{
    const qint64 arrived = requestOffset + received;
    bytesOfEarlierPackages += arrived - bytesOfCurrentPackage;
    bytesOfCurrentPackage = arrived;
    const qint64 percent = totalBytes > 0 ? bytesOfEarlierPackages * 100 / totalBytes : 0;
    emit progress(static_cast<int>(qBound(qint64(0), percent, qint64(100))));
}

void PackageDownload::endRequest()
{
    if (!reply)
        return;
    if (phase == Phase::Downloading && !answerChecked && !acceptAnswer())
        return;
    if (const Problem problem = replyProblem()) {
        failOrRetry(problem.description());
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
    partials.removeRecord(current);
    recorded = false;
    Update &update = *updates[current];
    if (!update.getFullPackage().link.empty() && patchCheck &&
        !patchCheck(update, archives.last())) {
        fetchFullPackage();
        return;
    }
    advance();
}

// The installation does not hold the files that the delta's patches were made for: the full
// package, offered beside the delta with its own seal, is fetched in its place.
void PackageDownload::fetchFullPackage()
{
    Update &update = *updates[current];
    update.useFullPackage();
    if (const Problem refused = refusal(update)) {
        fail(refused.description());
        return;
    }
    downloadDir.removeFile(fileName(current));
    ::close(archives.takeLast());
    // The delta's bytes no longer count as arrived, nor as to come; the full package's do.
    bytesOfEarlierPackages -= bytesOfCurrentPackage;
    bytesAtWindowStart -= bytesOfCurrentPackage;
    totalBytes -= bytesOfCurrentPackage;
    bool sized = false;
    const qint64 fullSize = QByteArray::fromStdString(update.getSeal().size).toLongLong(&sized);
    if (sized)
        totalBytes += fullSize;
    sendRequest();
}

void PackageDownload::fail(const QString &message, bool partialStays)
{
    phase = Phase::Stopped;
    rateCheck.stop();
    retryPause.stop();
    error = message;
    dropReply();
    if (partialStays)
        leavePartialFile();
    else
        removePartialFile();
    emit failed(message);
}

void PackageDownload::removePartialFile()
{
    // A package that did not arrive whole is never left to be installed.
    if (file.isOpen()) {
        file.close();
        downloadDir.removeFile(fileName(archives.size() - 1));
        partials.removeRecord(archives.size() - 1);
        ::close(archives.takeLast());
    }
    recorded = false;
}

void PackageDownload::leavePartialFile()
{
    // Only a package with its record is of use to a later run; it is never installed by this one.
    if (file.isOpen() && recorded) {
        file.close();
        ::close(archives.takeLast());
        recorded = false;
        return;
    }
    removePartialFile();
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
    leavePartialFile();
    // By name in the directory held open: nothing outside it is ever removed, whatever stands
    // where it stood.
    for (qsizetype index = 0; index < archives.size(); ++index) {
        downloadDir.removeFile(fileName(index));
        ::close(archives.at(index));
    }
    archives.clear();
    // The partial packages of earlier runs that this one did not reach stay for the next.
    partials.keepUnreached();
}
