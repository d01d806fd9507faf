#include "InstallationRun.h"

#include "catalogue/RunTimings.h"
#include "catalogue/translated.h"
#include "engine/FixUpScript.h"
#include "engine/UpdateVerifier.h"
#include "formats/KeyFile.h"
#include "package/InstallationState.h"
#include "package/WiroUpdatePackage.h"

#include <QSet>

#include <csignal>

namespace {

QString widened(const std::string &bytes)
{
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Tests name a package before which the run stops, as a debugger would stop it (builds with
// test hooks only): another run can then be started while this one is half-way.
void stopPoint(qsizetype package)
{
#ifdef WIRO_TEST_HOOKS
    static const int stopBefore = qEnvironmentVariableIntValue("WIRO_TEST_STOP_BEFORE_PACKAGE");
    if (stopBefore > 0 && package + 1 == stopBefore)
        std::raise(SIGSTOP);
#else
    Q_UNUSED(package)
#endif
}

} // namespace

InstallationRun::InstallationRun(const QVector<Update *> &packagedUpdates,
                                 const QList<int> &archives, const QStringList &commandLine,
                                 const QString &scriptDir, const UserLocations &locations)
    : updates(packagedUpdates), archiveDescriptors(archives), arguments(commandLine),
      applicationDir(scriptDir), userLocations(locations)
{
}

InstallationRun::~InstallationRun() = default;

QStringList InstallationRun::targetRoots(const QStringList &commandLine,
                                         const UserLocations &locations)
{
    QStringList roots;
    const QString appRoot = WiroUpdatePackage::appRoot(commandLine);
    if (!appRoot.isEmpty())
        roots << appRoot;
    roots << WiroUpdatePackage::pluginRoot(locations.home());
    return roots;
}

QList<UpdateVerifier::Target> InstallationRun::verifierTargets(const QStringList &commandLine,
                                                               const UserLocations &locations)
{
    QList<UpdateVerifier::Target> targets;
    const QString appRoot = WiroUpdatePackage::appRoot(commandLine);
    if (!appRoot.isEmpty())
        targets.append({QStringLiteral("app"), appRoot});
    targets.append({QStringLiteral("plugin"), WiroUpdatePackage::pluginRoot(locations.home())});
    return targets;
}

QString InstallationRun::journalRoot() const
{
    for (const auto &package : packages) {
        if (package->isSetUp() && package->getInstallDir() == WiroUpdatePackage::appRoot(arguments))
            return package->getInstallDir();
    }
    for (const auto &package : packages) {
        if (package->isSetUp() && !package->getInstallDir().isEmpty())
            return package->getInstallDir();
    }
    return QString();
}

InstallationRun::Outcome InstallationRun::install(const UpdateVerifier &verifier)
{
    for (Update *update : std::as_const(updates))
        packages.push_back(
            std::make_unique<WiroUpdatePackage>(update, arguments, userLocations.home()));
    journal =
        std::make_unique<InstallJournal>(InstallationState::journalPath(journalRoot()), *files);

    const qsizetype count = updates.size();
    const auto failedAt = [this](qsizetype index) {
        const WiroUpdatePackage &package = *packages[static_cast<size_t>(index)];
        return fail({widened(updates[index]->getName()), updates[index]->displayName(),
                     package.errorString(), package.fileError(), !package.isSetUp()});
    };
    // Every archive is unpacked first and every staging area flushed at once, after the
    // archives are let go: the flush then writes the unpacked files only.
    QList<QStringList> unpacked(count);
    for (qsizetype i = 0; i < count; ++i) {
        stopPoint(i);
        WiroUpdatePackage &package = *packages[static_cast<size_t>(i)];
        package.setJournal(journal.get());
        package.setProtectedKeyFile(applicationDir + u'/' +
                                    QString::fromLatin1(KeyFile::publicKeyFileName));
        emit stepStarted(widened(updates[i]->getName()));
        if (!package.unpack(archiveDescriptors.value(i, -1), unpacked[i]))
            return failedAt(i);
    }
    emit archivesUnpacked();
    QSet<int> flushedRoots;
    for (qsizetype i = 0; i < count; ++i) {
        WiroUpdatePackage &package = *packages[static_cast<size_t>(i)];
        if (flushedRoots.contains(package.journalRoot()))
            continue;
        if (!package.flushStaging())
            return failedAt(i);
        flushedRoots.insert(package.journalRoot());
    }

    for (qsizetype i = 0; i < count; ++i) {
        WiroUpdatePackage &package = *packages[static_cast<size_t>(i)];
        if (!package.carryOut())
            return failedAt(i);
        runLog += translated("translation", "Installing package %1:",
                             "status information about currently installed package")
                      .arg(widened(updates[i]->getName())) +
                  u'\n';
        QStringList fileList = unpacked[i];
        fileList.sort(Qt::CaseSensitive);
        QStringList removed = package.getRemoved();
        removed.sort(Qt::CaseSensitive);
        for (const QString &path : std::as_const(removed))
            fileList << translated("translation", "Removed: %1").arg(path);
        runLog += fileList.join(u'\n') + QStringLiteral("\n\n");
        emit progress(static_cast<int>(100 * (i + 1) / count));
    }

    // The commit carries what completes the run: should the updater die before that is done,
    // the next start does it.
    InstallJournal::Completion completion;
    completion.fixUpDirectory = applicationDir;
    if (verifier.recordsTimestamps()) {
        QMap<int, QList<const Update *>> installedInto;
        for (qsizetype i = 0; i < count; ++i) {
            const Update &update = *updates[i];
            const int root = packages[static_cast<size_t>(i)]->journalRoot();
            completion.records.append({root, verifier.recordKey(update), update.getTimestamp()});
            installedInto[root] << &update;
        }
        // Each installation keeps which key it trusted, so that it never takes an update that
        // nobody vouches for.
        for (auto root = installedInto.constBegin(); root != installedInto.constEnd(); ++root)
            completion.trust.insert(root.key(), verifier.trustRecord(root.value()));
    }
    RunTimings::Phase committing("commit");
    const InstallJournal::Commit committed = journal->commit(completion);
    committing.stop();
    switch (committed) {
    case InstallJournal::Commit::Committed:
        break;
    case InstallJournal::Commit::NotCommitted:
        return fail({count > 0 ? widened(updates.last()->getName()) : QString(),
                     count > 0 ? updates.last()->displayName() : QString(),
                     translated("translation", "The installation could not be recorded."),
                     QString(), false});
    case InstallJournal::Commit::Undecided:
        return Outcome::Undecided;
    }
    RunTimings::Phase completing("complete");
    completed = journal->complete([this](const QString &directory) { runFixUpScript(directory); });
    // Without its record, an installation would take an older signed update: the run stays
    // for the next start, which writes the record.
    return completed ? Outcome::Installed : Outcome::Undecided;
}

void InstallationRun::tidyUp()
{
    if (completed)
        journal->finish();
    completed = false;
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
        const auto index = static_cast<size_t>(count - 1 - step);
        if (!packages[index]->unwind(QString()))
            notRestored += packages[index]->getUnrestored();
        emit progress(static_cast<int>(100 * (step + 1) / count));
    }
    // What could not be put back stays recorded, for the next start or for support.
    if (notRestored.isEmpty())
        journal->finish();
    // The written notice first, then what failed and where the installation stands.
    runLog = QStringLiteral("An error occured while installing updates") + u'\n' +
             translated("translation", "%1: %2").arg(failed.packageTitle, failed.message) + u'\n' +
             (notRestored.isEmpty()
                  ? translated("translation",
                               "Every update was taken back: your installation is unchanged.")
                  : translated("translation", "These files could not be put back: %1")
                        .arg(notRestored.join(QStringLiteral(", "))));
    return notRestored.isEmpty() ? Outcome::TakenBack : Outcome::NotTakenBack;
}

void InstallationRun::runFixUpScript(const QString &directory)
{
    if (!FixUpScript::run(directory, scriptWait))
        runLog +=
            translated("translation", "The fix-up script did not finish in time and was stopped.") +
            u'\n';
}
