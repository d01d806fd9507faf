#include "WiroUpdaterEngine.h"

#include "catalogue/translated.h"
#include "engine/PrivateDirectory.h"
#include "engine/ServerAnswerReader.h"
#include "package/InstallJournal.h"
#include "package/MessageBoxes.h"
#include "package/WiroUpdatePackage.h"
#include "package/removeDir.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <signal.h>
#include <unistd.h>

#include <algorithm>

namespace {

// The stretch from the first "<s>" to the last "</s>", both included; empty when the output
// holds no such stretch.
QByteArray cutQuery(const QByteArray &output)
{
    static const QByteArray open = "<s>";
    static const QByteArray close = "</s>";
    const qsizetype start = output.indexOf(open);
    const qsizetype end = output.lastIndexOf(close);
    if (start < 0 || end < start + open.size())
        return QByteArray();
    return output.mid(start, end + close.size() - start);
}

// Each byte is taken as a Latin-1 character, up to the first zero byte, and sent as UTF-8.
QByteArray toWireEncoding(const QByteArray &query)
{
    const qsizetype zero = query.indexOf('\0');
    return QString::fromLatin1(zero < 0 ? query : query.left(zero)).toUtf8();
}

// Empties the download directory after a run, and removes the directories that the packages'
// link paths made in it; the directory itself stays.
void clearDownloadDirectory(const QString &directory)
{
    removeDir(directory);
    QStringList made;
    QDirIterator walk(directory,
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

// Packages stream to disk through a bounded buffer: no package is ever held in memory whole.
constexpr qint64 downloadBufferSize = 256 * 1024;

} // namespace

WiroUpdaterEngine::WiroUpdaterEngine()
    : server(UpdateServerAddress::fromEnvironment()),
      applicationDir(QCoreApplication::applicationDirPath()),
      commandLine(QCoreApplication::arguments()),
      restart([](const QString &program, const QStringList &arguments) {
          QProcess::startDetached(program, arguments);
      })
{
    // Without a usable temporary location (a TMPDIR that does not exist) there is no download
    // directory, rather than one at the file-system root.
    const QString temporary = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (!temporary.isEmpty())
        downloadDir = PrivateDirectory::claim(temporary + QStringLiteral("/wupdates"));
    freshDownloadDir =
        PrivateDirectory::isFresh(downloadDir, temporary + QStringLiteral("/wupdates"));
}

WiroUpdaterEngine::~WiroUpdaterEngine()
{
    clearUpdates();
    // A directory of this run alone goes once it is empty.
    if (freshDownloadDir)
        QDir().rmdir(downloadDir);
}

bool WiroUpdaterEngine::checkUpdates()
{
    const QByteArray query = toWireEncoding(cutQuery(askMessengerForQuery()));
    clearUpdates();

    // A connection left open by an earlier check is not reused.
    socket.abort();
    if (server.isValid())
        socket.connectToHost(server.host(), server.port());
    if (!server.isValid() || !socket.waitForConnected(networkWait)) {
        socket.abort();
        showCheckError(translated(
            "translation", "Couldn't connect to update server. Check your internet connection."));
        return false;
    }

    if (!query.isEmpty()) {
        socket.write(query);
        socket.waitForBytesWritten(networkWait);
    }

    if (!readServerAnswer()) {
        clearUpdates();
        showCheckError(translated("translation", "An error occured while comunicating update "
                                                 "server. Check your internet connection."));
        return false;
    }
    return true;
}

QByteArray WiroUpdaterEngine::askMessengerForQuery() const
{
    QProcess messenger;
    messenger.setProcessChannelMode(QProcess::MergedChannels);
    messenger.start(applicationDir + QStringLiteral("/wiro"), {QStringLiteral("-updatequery")});
    // A messenger that cannot be started gives no output, hence an empty query.
    if (!messenger.waitForStarted(-1))
        return QByteArray();
    messenger.closeWriteChannel();
    if (!messenger.waitForFinished(messengerWait)) {
        // A hung messenger must not hang the updater: what it printed so far is used.
        messenger.kill();
        messenger.waitForFinished(-1);
    }
    return messenger.readAll();
}

bool WiroUpdaterEngine::readServerAnswer()
{
    ServerAnswerReader reader;
    for (;;) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(networkWait))
            return false;
        switch (reader.addData(socket.readAll())) {
        case ServerAnswerReader::Status::NeedMoreData:
            break;
        case ServerAnswerReader::Status::Complete: {
            const QList<Update> offered = reader.updates();
            for (const Update &update : offered)
                updates.append(new Update(update));
            return true;
        }
        case ServerAnswerReader::Status::Malformed:
        case ServerAnswerReader::Status::TooLarge:
            return false;
        }
    }
}

void WiroUpdaterEngine::clearUpdates()
{
    qDeleteAll(updates);
    updates.clear();
}

void WiroUpdaterEngine::showCheckError(const QString &text)
{
    MessageBoxes::show(QMessageBox::Critical, translated("translation", "Check updates"), text);
}

QString WiroUpdaterEngine::packageFile(const Update &update) const
{
    const QString path = QUrl(QString::fromLatin1(update.getLink())).path();
    const QStringList segments = path.split(u'/', Qt::SkipEmptyParts);
    const bool unsafe = segments.isEmpty() || path.endsWith(u'/') || path.contains(QChar(u'\0')) ||
                        segments.contains(QStringLiteral("..")) ||
                        segments.contains(QStringLiteral("."));
    if (downloadDir.isEmpty() || unsafe)
        return QString();
    return downloadDir + u'/' + path;
}

void WiroUpdaterEngine::beginDownload()
{
    downloadState = Sizing;
    failed = false;
    downloadedBytes = 0;
    totalBytes = 0;
    if (downloadDir.isEmpty()) {
        failDownload(translated("translation",
                                "There is no temporary directory to download the updates into."));
        return;
    }
    if (!server.isValid()) {
        failDownload(server.problem());
        return;
    }
    // Every link and every signature is checked before anything is requested, so that a bad
    // one downloads nothing.
    verifier = UpdateVerifier::load(applicationDir);
    for (const Update *update : std::as_const(updates)) {
        if (packageFile(*update).isEmpty()) {
            failDownload(translated("translation",
                                    "The update %1 has a link that cannot be saved safely: %2")
                             .arg(QString::fromLatin1(update->getName()),
                                  QString::fromLatin1(update->getLink())));
            return;
        }
        const QString refusal = verifier.refusal(*update);
        if (!refusal.isEmpty()) {
            failDownload(refusal);
            return;
        }
    }
    getUpdatesSize();
}

void WiroUpdaterEngine::abortDownload()
{
    downloadState = Aborted;
    dropReply();
    closePartialFile();
}

void WiroUpdaterEngine::getUpdatesSize()
{
    curIndex = 0;
    if (updates.isEmpty())
        downloadUpdates();
    else
        sendRequest("HEAD", *updates[curIndex]);
}

void WiroUpdaterEngine::downloadUpdates()
{
    curIndex = 0;
    downloadState = Downloading;
    if (updates.isEmpty()) {
        downloadState = Idle;
        emit downloadFinished();
        return;
    }
    getCurUpdate();
}

void WiroUpdaterEngine::getCurUpdate()
{
    const Update &update = *updates[curIndex];
    emit downloadFile(QString::fromLatin1(update.getName()));
    requestDone = 0;

    packageCheck = verifier.packageCheck(update);
    const QString local = packageFile(update);
    QDir().mkpath(QFileInfo(local).path());
    file.setFileName(local);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        failDownload(
            translated("translation", "Cannot create file %1 (%2)").arg(local, file.errorString()));
        return;
    }
    sendRequest("GET", update);
}

void WiroUpdaterEngine::getNextUpdate()
{
    file.close();
    ++curIndex;
    if (curIndex < updates.size()) {
        getCurUpdate();
        return;
    }
    downloadState = Idle;
    // Handed over once the reply's own signal has returned: the installation that follows
    // never runs nested in a network reply.
    QMetaObject::invokeMethod(this, &WiroUpdaterEngine::downloadFinished, Qt::QueuedConnection);
}

void WiroUpdaterEngine::sendRequest(const QByteArray &verb, const Update &update)
{
    // Only the link's host and path count: packages come by plain HTTP from the HTTP port.
    const QUrl link(QString::fromLatin1(update.getLink()));
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(link.host());
    url.setPort(server.httpPort());
    url.setPath(link.path(QUrl::FullyEncoded), QUrl::TolerantMode);

    QNetworkRequest request(url);
    request.setTransferTimeout(networkWait);
    reply = verb == "HEAD" ? http.head(request) : http.get(request);
    connect(reply, &QNetworkReply::metaDataChanged, this,
            &WiroUpdaterEngine::responseHeaderReceived);
    connect(reply, &QNetworkReply::finished, this, &WiroUpdaterEngine::requestFinished);
    if (verb == "GET") {
        reply->setReadBufferSize(downloadBufferSize);
        connect(reply, &QNetworkReply::readyRead, this, &WiroUpdaterEngine::writeReceivedData);
        connect(reply, &QNetworkReply::downloadProgress, this,
                &WiroUpdaterEngine::dataReadProgress);
    }
}

QString WiroUpdaterEngine::replyProblem() const
{
    const QString name = QString::fromLatin1(updates[curIndex]->getName());
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 400) {
        const QString reason =
            reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        return translated("translation", "Error %1 (%2) while downloading %3")
            .arg(QString::number(status), reason, name);
    }
    if (reply->error() == QNetworkReply::OperationCanceledError)
        return translated("translation",
                          "The download of %1 stalled: nothing arrived for %2 seconds.")
            .arg(name, QString::number(networkWait / 1000.0));
    if (reply->error() != QNetworkReply::NoError)
        return translated("translation", "Error while downloading %1: %2")
            .arg(name, reply->errorString());
    return QString();
}

void WiroUpdaterEngine::responseHeaderReceived()
{
    if (!reply || failed || downloadState == Aborted)
        return;
    const QString problem = replyProblem();
    if (reply->isRunning() && !problem.isEmpty())
        failDownload(problem);
}

void WiroUpdaterEngine::writeReceivedData()
{
    if (!reply || failed || downloadState != Downloading)
        return;
    // An error page is never saved as a package.
    const QString problem = replyProblem();
    if (!problem.isEmpty()) {
        failDownload(problem);
        return;
    }
    const QByteArray data = reply->readAll();
    // Bytes beyond the signed size are never written: the transfer stops at once.
    if (!packageCheck.add(data)) {
        failDownload(signatureMismatch());
        return;
    }
    if (file.write(data) != data.size())
        failDownload(translated("translation", "Cannot write file %1 (%2)")
                         .arg(file.fileName(), file.errorString()));
}

void WiroUpdaterEngine::dataReadProgress(qint64 done, qint64 total)
{
    Q_UNUSED(total)
    downloadedBytes += done - requestDone;
    requestDone = done;
    const qint64 percent = totalBytes > 0 ? downloadedBytes * 100 / totalBytes : 0;
    emit downloadProgress(static_cast<int>(qBound(qint64(0), percent, qint64(100))));
}

void WiroUpdaterEngine::requestFinished()
{
    if (!reply)
        return;
    const QString problem = replyProblem();
    if (!problem.isEmpty()) {
        failDownload(problem);
        return;
    }
    if (downloadState == Sizing) {
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        totalBytes += qMax<qint64>(0, announced);
        dropReply();
        if (++curIndex < updates.size())
            sendRequest("HEAD", *updates[curIndex]);
        else
            downloadUpdates();
    } else if (downloadState == Downloading) {
        writeReceivedData();
        if (failed)
            return;
        if (!packageCheck.matches()) {
            failDownload(signatureMismatch());
            return;
        }
        dropReply();
        getNextUpdate();
    }
}

QString WiroUpdaterEngine::signatureMismatch() const
{
    return translated("translation", "The package %1 is not the one the publisher signed.")
        .arg(QString::fromLatin1(updates[curIndex]->getName()));
}

void WiroUpdaterEngine::failDownload(const QString &message)
{
    failed = true;
    dropReply();
    closePartialFile();
    emit error(message);
}

void WiroUpdaterEngine::closePartialFile()
{
    // A package that did not arrive whole is never left to be installed.
    if (file.isOpen()) {
        file.close();
        file.remove();
    }
}

void WiroUpdaterEngine::dropReply()
{
    // Deleting a reply aborts its transfer. It is not aborted in place: this may run inside one
    // of the reply's own signals, while it is still reporting the outcome.
    if (reply) {
        disconnect(reply, nullptr, this, nullptr);
        reply->deleteLater();
        reply = nullptr;
    }
}

void WiroUpdaterEngine::installUpdates()
{
    const qsizetype count = updates.size();
    // Every change of the run is recorded here before it takes effect: a crash at any moment
    // is taken back at the next start.
    InstallJournal journal;
    // Kept to the end of the run: each package takes back its own steps of the journal.
    std::vector<std::unique_ptr<WiroUpdatePackage>> packages;
    for (qsizetype i = 0; i < count; ++i) {
        packages.push_back(std::make_unique<WiroUpdatePackage>(updates[i], commandLine, &journal));
        const QString name = QString::fromLatin1(updates[i]->getName());
        emit installFile(name);
        log += translated("translation", "Installing package %1:",
                          "status information about currently installed package")
                   .arg(name) +
               u'\n';
        QString errorString;
        QStringList fileList;
        if (!packages.back()->install(downloadDir, errorString, fileList)) {
            failInstallation(packages, journal, name, errorString);
            return;
        }
        fileList.sort(Qt::CaseSensitive);
        log += fileList.join(u'\n') + QStringLiteral("\n\n");
        emit installProgress(static_cast<int>(100 * (i + 1) / count));
    }

    // From here on, the run is complete even if the updater dies before it has tidied up.
    if (!journal.commit()) {
        failInstallation(packages, journal, QString::fromLatin1(updates.last()->getName()),
                         QString());
        return;
    }
    installSucceeded = true;
    // Only timestamps of updates that installed count against later, older ones.
    if (!verifier.recordInstalled(updates))
        qWarning("wiro-updater: cannot record the installed updates in %s",
                 qPrintable(UpdateVerifier::stateFile()));
    runFixUpScript();
    emit installFinished();
    journal.finish();
    clearDownloadDirectory(downloadDir);
}

void WiroUpdaterEngine::runFixUpScript()
{
    // The script and the directory go to the shell as words of their own: blanks and shell
    // characters in the directory do no harm.
    QProcess script;
    script.setProcessChannelMode(QProcess::ForwardedChannels);
    // In a process group of its own, so that what the script started is stopped with it.
    script.setChildProcessModifier([] { ::setpgid(0, 0); });
    script.start(QStringLiteral("sh"),
                 {applicationDir + QStringLiteral("/fix.sh"), applicationDir});
    script.closeWriteChannel();
    // A script that hangs must not hang the updater once the installation is done.
    if (script.waitForStarted(-1) && !script.waitForFinished(messengerWait)) {
        ::kill(-static_cast<pid_t>(script.processId()), SIGKILL);
        script.waitForFinished(-1);
        log +=
            translated("translation", "The fix-up script did not finish in time and was stopped.") +
            u'\n';
    }
}

void WiroUpdaterEngine::failInstallation(std::vector<std::unique_ptr<WiroUpdatePackage>> &packages,
                                         InstallJournal &journal, const QString &name,
                                         const QString &errorString)
{
    QString message = translated("translation", "Failed installing package ") + name;
    if (!errorString.isEmpty())
        message += u'\n' + errorString;
    const QMessageBox::StandardButton answer =
        MessageBoxes::show(QMessageBox::Warning, translated("translation", "Update"), message,
                           QMessageBox::Abort | QMessageBox::Retry, QMessageBox::Retry);

    emit installFile(translated("translation", "Rollback update",
                                "restoring application to state before installing update"));
    emit installProgress(0);
    // Taken back last first, so that a file that two packages changed ends with the content it
    // had before the run. Updates not reached have nothing to take back, yet count as steps.
    const qsizetype count = updates.size();
    bool restoredAll = true;
    for (qsizetype step = 0; step < count; ++step) {
        const qsizetype index = count - 1 - step;
        if (index < static_cast<qsizetype>(packages.size()) &&
            !packages[index]->unwind(downloadDir)) {
            restoredAll = false;
            MessageBoxes::show(
                QMessageBox::Critical, translated("translation", "Update"),
                translated("translation",
                           "An error occured while rolling back update progress. Software may not "
                           "work properly. Try reinstalling whole application") +
                    u'\n' + packages[index]->getUnrestored().join(u'\n'));
            QCoreApplication::quit();
        }
        emit installProgress(static_cast<int>(100 * (step + 1) / count));
    }
    // What could not be put back stays recorded, for the next start or for support.
    if (restoredAll)
        journal.finish();

    log = QStringLiteral("An error occured while installing updates");
    emit installFinished();
    clearDownloadDirectory(downloadDir);
    if (answer == QMessageBox::Retry) {
        restart(QCoreApplication::applicationFilePath(), commandLine.mid(1));
        QCoreApplication::quit();
    }
}
