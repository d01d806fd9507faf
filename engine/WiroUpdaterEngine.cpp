#include "WiroUpdaterEngine.h"

#include "engine/PackageDownload.h"
#include "engine/UpdateCheck.h"

#include <QCoreApplication>

WiroUpdaterEngine::WiroUpdaterEngine()
    : server(UpdateServerAddress::fromEnvironment()),
      applicationDir(QCoreApplication::applicationDirPath()),
      commandLine(QCoreApplication::arguments()), userLocations(UserLocations::fromEnvironment())
{
}

WiroUpdaterEngine::~WiroUpdaterEngine() = default;

bool WiroUpdaterEngine::checkUpdates()
{
    check = std::make_unique<UpdateCheck>(applicationDir, server);
    check->setNetworkWait(networkWait);
    check->setMessengerWait(messengerWait);
    const bool answered = check->run();
    checkError = check->errorString();
    updates.clear();
    offered = check->updates();
    for (Update &update : offered)
        updates.append(&update);
    return answered;
}

void WiroUpdaterEngine::setUserLocations(const UserLocations &locations)
{
    userLocations = locations;
    packageDownload.reset();
}

PackageDownload &WiroUpdaterEngine::download()
{
    if (!packageDownload) {
        packageDownload = std::make_unique<PackageDownload>(server, userLocations.temporary());
        connect(packageDownload.get(), &PackageDownload::progress, this,
                &WiroUpdaterEngine::downloadProgress);
        connect(packageDownload.get(), &PackageDownload::packageStarted, this,
                &WiroUpdaterEngine::downloadFile);
        connect(packageDownload.get(), &PackageDownload::finished, this,
                &WiroUpdaterEngine::downloadFinished);
        connect(packageDownload.get(), &PackageDownload::failed, this, &WiroUpdaterEngine::error);
    }
    packageDownload->setNetworkWait(networkWait);
    return *packageDownload;
}

const QString &WiroUpdaterEngine::getDownloadDir()
{
    return download().directory();
}

QString WiroUpdaterEngine::packageFile(const Update &update)
{
    return download().packageFile(update);
}

bool WiroUpdaterEngine::requestInFlight() const
{
    return packageDownload && packageDownload->requestInFlight();
}

void WiroUpdaterEngine::beginDownload()
{
    verifier = UpdateVerifier::load(applicationDir,
                                    InstallationRun::recordFiles(commandLine, userLocations));
    download().start(updates, verifier);
}

void WiroUpdaterEngine::abortDownload()
{
    download().abort();
}

InstallationRun::Outcome WiroUpdaterEngine::installUpdates()
{
    run = std::make_unique<InstallationRun>(updates, getDownloadDir(), commandLine, applicationDir,
                                            userLocations);
    run->setScriptWait(messengerWait);
    connect(run.get(), &InstallationRun::stepStarted, this, &WiroUpdaterEngine::installFile);
    connect(run.get(), &InstallationRun::progress, this, &WiroUpdaterEngine::installProgress);
    if (fileSystem)
        run->setFileSystem(*fileSystem);
    const InstallationRun::Outcome outcome = run->install(verifier);
    // A failed package waits for rollBackUpdates(); any other outcome ends the run.
    if (outcome != InstallationRun::Outcome::PackageFailed) {
        installSucceeded = outcome == InstallationRun::Outcome::Installed;
        endInstallation();
    }
    return outcome;
}

InstallationRun::Outcome WiroUpdaterEngine::rollBackUpdates()
{
    const InstallationRun::Outcome outcome = run->rollBack();
    endInstallation();
    return outcome;
}

void WiroUpdaterEngine::endInstallation()
{
    emit installFinished();
    download().clear();
}

const InstallationRun::Failure &WiroUpdaterEngine::installFailure() const
{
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
