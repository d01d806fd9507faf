/*
 * Drives one update run in three stages, each owned by its own object: the check that fetches and
 * vets the updates on offer, the download of their packages, and their installation.
 * checkUpdates() fills offered, and updates holds pointers into it. The verifier loaded by that
 * check is handed on to the download and to the installation. The calls go in order:
 * checkUpdates(), then beginDownload(), then installUpdates(). rollBackUpdates() dereferences the
 * run that installUpdates() made, so it must come after a PackageFailed answer, and tidyUp() comes
 * once the outcome has been shown.
 */
#include "WiroUpdaterEngine.h"

#include "package/WiroUpdatePackage.h"

#include "catalogue/RunTimings.h"
#include "engine/PackageDownload.h"
#include "engine/UpdateCheck.h"
#include "package/InstallationState.h"

#include <QCoreApplication>

// QCoreApplication supplies the directory and the arguments, so the application object must exist
// before the engine is built.
WiroUpdaterEngine::WiroUpdaterEngine()
    : server(UpdateServerAddress::fromEnvironment()),
      applicationDir(QCoreApplication::applicationDirPath()),
      commandLine(QCoreApplication::arguments()), userLocations(UserLocations::fromEnvironment())
{
}

WiroUpdaterEngine::~WiroUpdaterEngine() = default;

bool WiroUpdaterEngine::checkUpdates()
{
    // Each check builds a fresh UpdateCheck, so waits and a deadline set since the last check take
    // effect here.
    check = std::make_unique<UpdateCheck>(applicationDir, server);
    check->setNetworkWait(networkWait);
    check->setMessengerWait(messengerWait);
    check->setDeadline(checkDeadline);
    // Everything is cleared before the run, so a failed check leaves nothing on offer and no stale
    // refusal.
    updates.clear();
    offered.clear();
    refused = false;
    if (!check->run()) {
        checkError = check->errorString();
        return false;
    }
    // Every update is checked against the publisher's key before the user is shown any: one
    // that nobody vouches for is never offered.
    verifier = UpdateVerifier::load(applicationDir,
                                    InstallationRun::verifierTargets(commandLine, userLocations),
                                    InstallationState::legacyRecordPath(userLocations.data()));
    // Without a publisher's key, the check still goes on and only warns.
    if (!verifier.isActive())
        qWarning("wiro-updater: updates are not verified: there is no publisher's key");
    for (const Update &update : check->updates()) {
        // The first refusal ends the whole check; because offered is filled only afterwards, no
        // update of this answer is offered at all.
        if (const Problem refusal = verifier.offerRefusal(update, check->wasAskedFor(update))) {
            refused = true;
            checkError = refusal.description();
            return false;
        }
    }
    // Pointers are taken only after the copy into offered, because they must point into the
    // engine's own list; the next checkUpdates() clears it, and pointers from an earlier
    // getUpdates() then dangle.
    offered = check->updates();
    for (Update &update : offered)
        updates.append(&update);
    return true;
}

void WiroUpdaterEngine::setUserLocations(const UserLocations &locations)
{
    userLocations = locations;
    // Dropping the download makes the next download() build a new one in the new temporary
    // location.
    packageDownload.reset();
}

PackageDownload &WiroUpdaterEngine::download()
{
    // The download is made and connected once, so its signals reach the engine's signals exactly
    // once.
    if (!packageDownload) {
        packageDownload = std::make_unique<PackageDownload>(server, userLocations.temporary(),
                                                            userLocations.privateLocation());
        connect(packageDownload.get(), &PackageDownload::progress, this,
                &WiroUpdaterEngine::downloadProgress);
        connect(packageDownload.get(), &PackageDownload::packageStarted, this,
                &WiroUpdaterEngine::downloadFile);
        connect(packageDownload.get(), &PackageDownload::finished, this,
                &WiroUpdaterEngine::downloadFinished);
        connect(packageDownload.get(), &PackageDownload::failed, this, &WiroUpdaterEngine::error);
        // The lambda reads commandLine and userLocations when a patch is checked, not when it is
        // set.
        packageDownload->setPatchCheck([this](Update &update, int package) {
            return WiroUpdatePackage(&update, commandLine, userLocations.home())
                .patchesApply(package);
        });
    }
    // The network wait is reapplied on every call, so setNetworkWait() also reaches a download
    // that already exists.
    packageDownload->setNetworkWait(networkWait);
    return *packageDownload;
}

const QString &WiroUpdaterEngine::getDownloadDir()
{
    return download().directory();
}

int WiroUpdaterEngine::downloadedPackage(qsizetype index)
{
    return download().package(index);
}

bool WiroUpdaterEngine::requestInFlight() const
{
    // Unlike the other accessors, this one never creates the download; it answers false before any
    // exists.
    return packageDownload && packageDownload->requestInFlight();
}

void WiroUpdaterEngine::beginDownload()
{
    // The download uses the pointers into offered and the verifier of the last successful check.
    download().start(updates, verifier);
}

void WiroUpdaterEngine::abortDownload()
{
    download().abort();
}

InstallationRun::Outcome WiroUpdaterEngine::installUpdates()
{
    QList<int> archives;
    // archives runs parallel to updates: entry i is the package of update i, or -1 when none has
    // finished downloading.
    for (qsizetype index = 0; index < updates.size(); ++index)
        archives << download().package(index);
    run = std::make_unique<InstallationRun>(updates, archives, commandLine, applicationDir,
                                            userLocations);
    run->setScriptWait(messengerWait);
    connect(run.get(), &InstallationRun::stepStarted, this, &WiroUpdaterEngine::installFile);
    connect(run.get(), &InstallationRun::progress, this, &WiroUpdaterEngine::installProgress);
    // Let go of, the downloaded packages are never written to disk by the flush that follows.
    connect(run.get(), &InstallationRun::archivesUnpacked, this, [this] { download().clear(); });
    // Without a test's file system, the run keeps its own.
    if (fileSystem)
        run->setFileSystem(*fileSystem);
    outcome = run->install(verifier);
    // A failed package waits for rollBackUpdates(); any other outcome ends the run.
    if (outcome != InstallationRun::Outcome::PackageFailed) {
        installSucceeded = outcome == InstallationRun::Outcome::Installed;
        endInstallation();
    }
    return outcome;
}

InstallationRun::Outcome WiroUpdaterEngine::rollBackUpdates()
{
    outcome = run->rollBack();
    endInstallation();
    return outcome;
}

void WiroUpdaterEngine::endInstallation()
{
    // This is the one place installFinished is emitted, reached once per run through either path.
    emit installFinished();
}

void WiroUpdaterEngine::tidyUp()
{
    // The timed phase lasts until the function returns, so it covers both clean-ups.
    const RunTimings::Phase timed("tidy");
    if (run)
        run->tidyUp();
    // A run that downloaded nothing has no download directory to claim.
    if (packageDownload)
        packageDownload->clear();
}

const InstallationRun::Failure &WiroUpdaterEngine::installFailure() const
{
    // A static default keeps the returned reference valid when no run exists.
    static const InstallationRun::Failure none;
    return run ? run->failure() : none;
}

QStringList WiroUpdaterEngine::unrestored() const
{
    return run ? run->unrestored() : QStringList();
}

QString WiroUpdaterEngine::getLog() const
{
    return run ? run->log() : QString();
}
