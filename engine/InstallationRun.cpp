#include "InstallationRun.h"

#include "catalogue/translated.h"
#include "engine/UpdateVerifier.h"
#include "package/WiroUpdatePackage.h"

#include <QProcess>

#include <signal.h>
#include <unistd.h>

namespace {

QString widened(const std::string &bytes)
{
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

} // namespace

InstallationRun::InstallationRun(const QVector<Update *> &packagedUpdates,
                                 const QString &packageDir, const QStringList &commandLine,
                                 const QString &scriptDir, const UserLocations &locations)
    : updates(packagedUpdates), downloadDir(packageDir), arguments(commandLine),
      applicationDir(scriptDir), userLocations(locations),
      journal(InstallJournal::pathIn(locations))
{
}

InstallationRun::~InstallationRun() = default;

InstallationRun::Outcome InstallationRun::install(const UpdateVerifier &verifier)
{
    const qsizetype count = updates.size();
    for (qsizetype i = 0; i < count; ++i) {
        packages.push_back(std::make_unique<WiroUpdatePackage>(updates[i], arguments,
                                                               userLocations.home(), &journal));
        WiroUpdatePackage &package = *packages.back();
        const QString name = widened(updates[i]->getName());
        emit stepStarted(name);
        runLog += translated("translation", "Installing package %1:",
                             "status information about currently installed package")
                      .arg(name) +
                  u'\n';
        QStringList fileList;
        if (!package.install(downloadDir, fileList))
            return fail({name, package.errorString(), package.fileError(), !package.isSetUp()});
        fileList.sort(Qt::CaseSensitive);
        runLog += fileList.join(u'\n') + QStringLiteral("\n\n");
        emit progress(static_cast<int>(100 * (i + 1) / count));
    }

    // From here on, the run is complete even if the updater dies before it has tidied up.
    if (!journal.commit())
        return fail({count > 0 ? widened(updates.last()->getName()) : QString(), QString(),
                     QString(), false});
    // Only timestamps of updates that installed count against later, older ones.
    if (!verifier.recordInstalled(updates))
        qWarning("wiro-updater: cannot record the installed updates in %s",
                 qPrintable(verifier.stateFile()));
    runFixUpScript();
    journal.finish();
    return Outcome::Installed;
}

InstallationRun::Outcome InstallationRun::fail(const Failure &failure)
{
    failed = failure;
    return Outcome::PackageFailed;
}

InstallationRun::Outcome InstallationRun::rollBack()
{
    emit stepStarted(translated("translation", "Rollback update",
                                "restoring application to state before installing update"));
    emit progress(0);
    // Taken back last first, so that a file that two packages changed ends with the content it
    // had before the run. Updates not reached have nothing to take back, yet count as steps.
    const qsizetype count = updates.size();
    notRestored.clear();
    for (qsizetype step = 0; step < count; ++step) {
        const qsizetype index = count - 1 - step;
        if (index < static_cast<qsizetype>(packages.size()) &&
            !packages[index]->unwind(downloadDir))
            notRestored += packages[index]->getUnrestored();
        emit progress(static_cast<int>(100 * (step + 1) / count));
    }
    // What could not be put back stays recorded, for the next start or for support.
    if (notRestored.isEmpty())
        journal.finish();
    runLog = QStringLiteral("An error occured while installing updates");
    return notRestored.isEmpty() ? Outcome::TakenBack : Outcome::NotTakenBack;
}

void InstallationRun::runFixUpScript()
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
    if (script.waitForStarted(-1) && !script.waitForFinished(scriptWait)) {
        ::kill(-static_cast<pid_t>(script.processId()), SIGKILL);
        script.waitForFinished(-1);
        runLog +=
            translated("translation", "The fix-up script did not finish in time and was stopped.") +
            u'\n';
    }
}
