#pragma once

#include "catalogue/Update.h"
#include "engine/PartialPackages.h"
#include "engine/PrivateDirectory.h"
#include "engine/UpdateServerAddress.h"
#include "engine/UpdateVerifier.h"
#include "formats/Problem.h"

#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVector>

#include <functional>

class QNetworkReply;
class QUrl;

// The download of a run's packages: every link and seal is checked first, then every package
// is sized with a HEAD request and fetched with a GET, one after another, into a directory
// private to the user, held by its descriptor. A package streams to disk as it arrives and its
// bytes are checked against the publisher's seal on the way; its file stays open, so that the
// installation reads the very bytes that were checked. A package whose transfer broke off
// (the connection closed or failed, nothing arrived for a while, too little arrived) is asked
// for again from its first missing byte, a few times with growing pauses, as long as the
// server still has the same version of it; the seal's check goes on over the bytes already
// written. The download ends in finished(), every package here and verified, or in failed().
// A package that did not finish because its transfer broke off once too often, or because the
// download was stopped or the updater killed, stays in the directory with what identifies it
// (its link, the server's validator and size, its seal); a later run that is offered the same
// package checks what is there and goes on from there. Any other failure leaves no partial
// package. A redirect or an error status fails the download.
class PackageDownload : public QObject
{
    Q_OBJECT

public:
    // The slowest download that goes on: 1 KiB/s, over each minute.
    static constexpr qint64 defaultRateFloor = 1024;
    static constexpr int defaultRateWindowMs = 60000;

    // Packages come by plain HTTP from the server's HTTP port. The download directory is
    // "wupdates" in the temporary location when that is safe and private to this user (or can
    // be made so), else a fresh private directory beside it or in the private location (see
    // PrivateDirectory); a fresh one goes with the download object.
    PackageDownload(const UpdateServerAddress &serverAddress, const QString &temporaryLocation,
                    const QString &privateLocation);
    ~PackageDownload() override;

    // How long a request may receive no byte, in milliseconds, before the download fails.
    void setNetworkWait(int milliseconds) { networkWait = milliseconds; }
    // The fewest bytes a second a download must receive, on average over each window.
    void setRateFloor(qint64 bytesPerSecond, int windowMs);
    // Whether a delta package with patches, arrived and verified, applies to the installation
    // (read through the package's descriptor). Where it does not, the update's full package is
    // downloaded in its place.
    using PatchCheck = std::function<bool(Update &update, int package)>;
    void setPatchCheck(const PatchCheck &check) { patchCheck = check; }
    // The pauses before a package whose transfer broke off is asked for again, in milliseconds:
    // one more request for each.
    void setRetryPauses(const QList<int> &milliseconds) { retryPauses = milliseconds; }

    // Ends with "/"; empty when no private directory can be had.
    const QString &directory() const { return downloadDir.path(); }
    // Whether a request is under way; false once the download has ended, failed or been
    // cancelled, after which nothing of it happens any more.
    bool requestInFlight() const { return !reply.isNull() || retryPause.isActive(); }

    // Starts the download of these updates, in order, checking each against the verifier. The
    // updates and the verifier must stay valid until the download has ended.
    void start(const QVector<Update *> &packages, const UpdateVerifier &packageVerifier);
    // Stops the download without a failure: neither finished() nor failed() follows.
    void abort();
    // The open file of the index-th package, once the download has finished: what the
    // installation reads. -1 before.
    int package(qsizetype index) const { return archives.value(index, -1); }
    // Removes the packages after a run; the directory itself stays.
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
    void checkRate();

private:
    enum class Phase { Idle, Sizing, Downloading, Stopped };

    static QString fileName(qsizetype index) { return PartialPackages::fileName(index); }
    static bool isSafeLink(const Update &update);
    // Why the update's package may not be downloaded: a link that cannot be saved safely, or
    // the verifier's refusal; none when it may.
    Problem refusal(const Update &update) const;
    QUrl requestUrl(const Update &update) const;
    static QByteArray signedSha256(const Update &update);
    void holdPartialPackages();
    bool resumeHeldPackage();
    PartialPackages::Record currentPartial() const;
    void leavePartialFile();
    bool openPackageFile();
    void fetchFullPackage();
    void sendRequest();
    bool acceptAnswer();
    QByteArray answerValidator() const;
    void restartPackage();
    bool storeReceived();
    void failOrRetry(const QString &message);
    void advance();
    Problem replyProblem() const;
    QString currentName() const;
    // A partial package that stays is left with its record for a later run.
    void fail(const QString &message, bool partialStays = false);
    void dropReply();
    void removePartialFile();

    UpdateServerAddress server;
    PrivateDirectory downloadDir;
    QNetworkAccessManager http;
    // The request in progress: a HEAD while sizing, a GET while downloading.
    QPointer<QNetworkReply> reply;
    QFile file;
    // The open files of the packages downloaded so far, in order.
    QList<int> archives;
    QVector<Update *> updates;
    const UpdateVerifier *verifier = nullptr;
    UpdateVerifier::PackageCheck packageCheck;
    Phase phase = Phase::Idle;
    qsizetype current = 0;
    qint64 totalBytes = 0;
    qint64 bytesOfEarlierPackages = 0;
    qint64 bytesOfCurrentPackage = 0;
    // The current package's bytes on disk, and where the request under way started in it.
    qint64 bytesWritten = 0;
    qint64 requestOffset = 0;
    // What identifies the version of the current package that is arriving: its ETag or, without
    // one, its Last-Modified date; and its whole size, when the server told it.
    QByteArray validator;
    qint64 wholeSize = -1;
    // Whether the answer under way was looked at, and whether the package's bytes began to
    // arrive: only a transfer that began is asked for again.
    bool answerChecked = false;
    bool bodyStarted = false;
    // Whether the current package has its record beside it, for a later run.
    bool recorded = false;
    // The partial packages of earlier runs that this run goes on with, and of this run.
    PartialPackages partials{downloadDir};
    QList<int> retryPauses = {1000, 2000, 4000};
    PatchCheck patchCheck;
    int retries = 0;
    QTimer retryPause;
    QTimer rateCheck;
    // From the first request to the last package, for the run's timings.
    QElapsedTimer downloadClock;
    qint64 bytesAtWindowStart = 0;
    qint64 rateFloor = defaultRateFloor;
    QString error;
    int networkWait = UpdateServerAddress::defaultNetworkWait;
};
