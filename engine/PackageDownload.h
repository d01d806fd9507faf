#pragma once

#include "catalogue/Problem.h"
#include "catalogue/Update.h"
#include "engine/UpdateServerAddress.h"
#include "engine/UpdateVerifier.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

class QNetworkReply;

// The download of a run's packages: every link and seal is checked first, then every package
// is sized with a HEAD request and fetched with a GET, one after another, into a directory
// private to the user. A package streams to disk as it arrives and its bytes are checked
// against the publisher's seal on the way. The download ends in finished(), every package here
// and verified, or in failed(), after which no partial package is left.
class PackageDownload : public QObject
{
    Q_OBJECT

public:
    static constexpr int defaultNetworkWait = 30000;

    // Packages come by plain HTTP from the server's HTTP port. The download directory is
    // "wupdates" in the temporary location when that is private to this user (or can be made
    // so), else a fresh private directory beside it, removed when the download object goes.
    PackageDownload(const UpdateServerAddress &serverAddress, const QString &temporaryLocation);
    ~PackageDownload() override;

    // How long a request may receive no byte, in milliseconds, before the download fails.
    void setNetworkWait(int milliseconds) { networkWait = milliseconds; }

    // Ends with "/"; empty when the system has no usable temporary location.
    const QString &directory() const { return downloadDir; }
    // The local file of a package: the download directory followed by its link's path; empty
    // when the link's path would leave the download directory or names no file.
    QString packageFile(const Update &update) const;
    // Whether a request is under way; false once the download has ended, failed or been
    // cancelled, after which nothing of it happens any more.
    bool requestInFlight() const { return !reply.isNull(); }

    // Starts the download of these updates, in order, checking each against the verifier. The
    // updates and the verifier must stay valid until the download has ended.
    void start(const QVector<Update *> &packages, const UpdateVerifier &packageVerifier);
    // Stops the download without a failure: neither finished() nor failed() follows.
    void abort();
    // Empties the download directory after a run and removes the directories that the links'
    // paths made in it; the directory itself stays.
    void clear();

    const QString &errorString() const { return error; }

signals:
    // Percentage 0 to 100 of all package bytes received.
    void progress(int percent);
    // The name of the update whose package is being downloaded now.
    void packageStarted(const QString &name);
    void finished();
    void failed(const QString &message);

private slots:
    void readHeaders();
    void writeReceivedData();
    void countReceived(qint64 received);
    void endRequest();

private:
    enum class Phase { Idle, Sizing, Downloading, Stopped };

    void sendRequest();
    void advance();
    Problem replyProblem() const;
    QString currentName() const;
    void fail(const QString &message);
    void dropReply();
    void removePartialFile();

    UpdateServerAddress server;
    QString downloadDir;
    bool freshDownloadDir = false;
    QNetworkAccessManager http;
    // The request in progress: a HEAD while sizing, a GET while downloading.
    QPointer<QNetworkReply> reply;
    QFile file;
    QVector<Update *> updates;
    const UpdateVerifier *verifier = nullptr;
    UpdateVerifier::PackageCheck packageCheck;
    Phase phase = Phase::Idle;
    qsizetype current = 0;
    qint64 totalBytes = 0;
    qint64 bytesOfEarlierPackages = 0;
    qint64 bytesOfCurrentPackage = 0;
    QString error;
    int networkWait = defaultNetworkWait;
};
