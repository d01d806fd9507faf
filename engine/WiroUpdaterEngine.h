#pragma once

#include "catalogue/Update.h"
#include "engine/UpdateServerAddress.h"
#include "engine/UpdateVerifier.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpSocket>
#include <QVector>

#include <functional>
#include <memory>
#include <vector>

class InstallJournal;
class QNetworkReply;
class WiroUpdatePackage;

// The central object of an update run: it asks the messenger which components are installed,
// asks the update server what is new, owns the updates on offer, downloads their packages and
// installs them, taking every package back when one fails.
class WiroUpdaterEngine : public QObject
{
    Q_OBJECT

public:
    static constexpr int defaultNetworkWait = 30000;
    static constexpr int defaultMessengerWait = 60000;

    WiroUpdaterEngine();
    ~WiroUpdaterEngine() override;

    // Phases of the download.
    enum DownloadState { Idle = 0, Sizing = 1, Downloading = 2, Aborted = 3 };

    // Runs the messenger for its update query, sends the query to the update server and reads
    // the updates on offer. Blocks until the answer is read or the check has failed; a failure
    // has been shown to the user in a message box when it returns false.
    bool checkUpdates();
    bool updatesAvailable() const { return !updates.isEmpty(); }
    // The engine keeps ownership of the records.
    QVector<Update *> getUpdates() const { return updates; }

    // Where the packages are downloaded: the temporary location followed by "/wupdates/" when
    // that is private to this user (or can be made so), else a fresh private directory beside
    // it; empty when the system has no usable temporary location.
    const QString &getDownloadDir() const { return downloadDir; }
    // The local file of a package: the download directory followed by its link's path; empty
    // when the link's path would leave the download directory or names no file.
    QString packageFile(const Update &update) const;

    // Whether a request of the download is under way; false once the download has ended, failed
    // or been cancelled, after which nothing of it reaches the engine any more.
    bool requestInFlight() const { return !reply.isNull(); }

    // Where the messenger "wiro" is found; the updater's own directory unless a test says else.
    void setApplicationDir(const QString &dir) { applicationDir = dir; }
    const QString &getApplicationDir() const { return applicationDir; }
    // How long a network wait lasts before a server counts as silent, in milliseconds: the update
    // check's waits and a download that receives no byte.
    void setNetworkWait(int milliseconds) { networkWait = milliseconds; }
    // How long the messenger may take to print its query, and the fix-up script to run, before
    // either is stopped, in milliseconds.
    void setMessengerWait(int milliseconds) { messengerWait = milliseconds; }
    // The command line the updater was started with: "-root" for the packages, and the
    // arguments of a restart. QCoreApplication::arguments() unless a test says else.
    void setCommandLine(const QStringList &arguments) { commandLine = arguments; }
    const QStringList &getCommandLine() const { return commandLine; }
    // Starts the updater anew, detached, when the user retries a failed installation.
    using Restarter = std::function<void(const QString &program, const QStringList &arguments)>;
    void setRestarter(Restarter restarter) { restart = std::move(restarter); }

    // The installation run's log: a heading and the unpacked files of every package, or the
    // failure notice.
    QString getLog() const { return log; }
    // Set once every package of the installation run has been installed.
    bool installSucceeded = false;

signals:
    // Percentage 0 to 100 of all package bytes received.
    void downloadProgress(int done);
    // The name of the update whose package is being downloaded now.
    void downloadFile(const QString &name);
    void downloadFinished();
    // A download has failed; the download stops.
    void error(const QString &str);
    // The step of the installation run under way: a package's name, or the rollback.
    void installFile(const QString &name);
    // Percentage 0 to 100 of the installation run, or of its rollback.
    void installProgress(int done);
    // The installation run is over, successful or not; emitted once per run.
    void installFinished();

public slots:
    // Sizes every package with a HEAD request, then fetches them one after another.
    void beginDownload();
    // Cancels the download: no error, no downloadFinished.
    void abortDownload();
    // Installs every downloaded package in list order; blocks until the run is over. A failed
    // package makes the user choose Abort or Retry, and every package is taken back.
    void installUpdates();

private slots:
    void requestFinished();
    void dataReadProgress(qint64 done, qint64 total);
    void responseHeaderReceived();
    void writeReceivedData();

private:
    QByteArray askMessengerForQuery() const;
    bool readServerAnswer();
    void clearUpdates();
    static void showCheckError(const QString &text);

    void getUpdatesSize();
    void downloadUpdates();
    void getCurUpdate();
    void getNextUpdate();
    void sendRequest(const QByteArray &verb, const Update &update);
    QString replyProblem() const;
    QString signatureMismatch() const;
    void failDownload(const QString &message);
    void failInstallation(std::vector<std::unique_ptr<WiroUpdatePackage>> &packages,
                          InstallJournal &journal, const QString &name, const QString &errorString);
    void dropReply();
    void runFixUpScript();
    void closePartialFile();

    QTcpSocket socket;
    QNetworkAccessManager http;
    QFile file;
    QVector<Update *> updates;
    int curIndex = 0;
    QString downloadDir;
    bool freshDownloadDir = false;
    qint64 requestDone = 0;
    qint64 downloadedBytes = 0;
    qint64 totalBytes = 0;
    DownloadState downloadState = Idle;
    // The request in progress: a HEAD while sizing, a GET while downloading.
    QPointer<QNetworkReply> reply;
    bool failed = false;
    UpdateServerAddress server;
    // Loaded as the download begins, from the application directory of that moment.
    UpdateVerifier verifier;
    UpdateVerifier::PackageCheck packageCheck;
    QString applicationDir;
    QStringList commandLine;
    Restarter restart;
    QString log;
    int networkWait = defaultNetworkWait;
    int messengerWait = defaultMessengerWait;
};
