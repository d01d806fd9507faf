#include "UpdaterStartup.h"

#include "catalogue/translated.h"
#include "engine/FixUpScript.h"
#include "engine/InstallationRun.h"
#include "engine/WiroUpdaterEngine.h"
#include "package/InstallationRecovery.h"
#include "package/InstallationState.h"
#include "ui/MessageBoxes.h"
#include "ui/registerUpdaterResources.h"

#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QFileInfo>

#include <exception>
#include <memory>
#include <optional>

UpdaterStartup::UpdaterStartup()
    : applicationDir(QCoreApplication::applicationDirPath()),
      commandLine(QCoreApplication::arguments()), userLocations(UserLocations::fromEnvironment()),
      networkWait(UpdateServerAddress::defaultNetworkWait)
{
}

QStringList UpdaterStartup::guardedLibraries()
{
    return {
        QStringLiteral("libphonon.so.4"),           QStringLiteral("libQtGui.so.4"),
        QStringLiteral("libQtOpenGL.so.4"),         QStringLiteral("libQtXml.so.4"),
        QStringLiteral("libQtCore.so.4"),           QStringLiteral("libQtNetwork.so.4"),
        QStringLiteral("libQtWebKit.so.4"),         QStringLiteral("libQt6Core.so.6"),
        QStringLiteral("libQt6Gui.so.6"),           QStringLiteral("libQt6Widgets.so.6"),
        QStringLiteral("libQt6Network.so.6"),       QStringLiteral("libQt6Xml.so.6"),
        QStringLiteral("libQt6UiTools.so.6"),       QStringLiteral("libQt6OpenGL.so.6"),
        QStringLiteral("libQt6OpenGLWidgets.so.6"), QStringLiteral("libQt6DBus.so.6"),
    };
}

namespace {

QtMessageHandler qtMessages = nullptr;

void leaveOutRuntimeDirectoryWarning(QtMsgType type, const QMessageLogContext &context,
                                     const QString &message)
{
    if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    qtMessages(type, context, message);
}

} // namespace

void UpdaterStartup::leaveOutStartupNoise()
{
    qtMessages = qInstallMessageHandler(leaveOutRuntimeDirectoryWarning);
}

int UpdaterStartup::run()
{
    registerUpdaterResources();

    if (qtLibrariesAreLinked()) {
        // The catalogue is not installed yet: this box is always in English.
        MessageBoxes::show(
            QMessageBox::Critical, translated("translation", "Update", "program update"),
            translated("translation", "Detected symlinks to qt library. Aborting updater!"));
        return 1;
    }

    if (translator.load(QStringLiteral(":/languages/wiro_pl_PL.qm")))
        QCoreApplication::installTranslator(&translator);

    const bool quiet = commandLine.contains(QStringLiteral("-q"));
    // One run per installation at a time: the installations this run may change are locked
    // before anything is recovered, changed or recorded, and stay locked until it ends.
    if (!lockInstallations(quiet))
        return 0;
    if (const std::optional<int> ended = recoverInterruptedUpdates(quiet))
        return *ended;
    return checkAndRun(quiet);
}

void UpdaterStartup::report(bool quiet, QMessageBox::Icon icon, const QString &text) const
{
    std::fprintf(stderr, "wiro-updater: %s\n", qPrintable(text));
    if (!quiet)
        MessageBoxes::show(icon, translated("translation", "Update", "program update"), text);
}

bool UpdaterStartup::lockInstallations(bool quiet)
{
    const QStringList roots = InstallationRun::targetRoots(commandLine, userLocations);
    for (const QString &root : roots) {
        // The plug-in directory is made for its lock; a messenger's directory that does not
        // exist holds nothing to protect.
        if (root == roots.last())
            QDir().mkpath(root);
        if (QFileInfo(root).isDir() && !lock.lock(root, lockWait)) {
            report(quiet, QMessageBox::Information, lock.errorString());
            return false;
        }
    }
    return true;
}

std::optional<int> UpdaterStartup::recoverInterruptedUpdates(bool quiet)
{
    InstallationRecovery recovery(lock);
    recovery.setFixUp([](const QString &directory) { FixUpScript::run(directory); });
    const bool recovered =
        recovery.recover(InstallationRun::targetRoots(commandLine, userLocations),
                         InstallationState::legacyJournalPath(userLocations.data()));
    for (const InstallationRecovery::Report &found : recovery.reports()) {
        if (!found.vanishedRoots.isEmpty())
            report(quiet, QMessageBox::Warning,
                   translated("translation",
                              "An interrupted update named %1, which is no longer there. Its "
                              "record was set aside in %2.")
                       .arg(found.vanishedRoots.join(QStringLiteral(", ")), found.setAsidePath));
        switch (found.outcome) {
        case InstallJournal::Recovery::NothingToDo:
            break;
        case InstallJournal::Recovery::Completed:
            std::fprintf(stderr,
                         "wiro-updater: an interrupted update had installed; completed it\n");
            break;
        case InstallJournal::Recovery::TakenBack:
            report(quiet, QMessageBox::Information,
                   translated("translation", "An interrupted update was taken back."));
            break;
        case InstallJournal::Recovery::Failed:
            if (recovery.heldElsewhere()) {
                report(quiet, QMessageBox::Information, found.problem);
                break;
            }
            // Nothing further is changed: the record stays for the user or support.
            report(quiet, QMessageBox::Critical,
                   translated("translation", "An interrupted update could not be taken back: "
                                             "%1. Its record stays in %2. Reinstall the "
                                             "application, or ask for support with that record.")
                       .arg(found.problem, found.journal));
            break;
        }
    }
    if (recovered)
        return std::nullopt;
    // Another run changes an installation of the interrupted one: that run ends as this one
    // would have at the start.
    return recovery.heldElsewhere() ? 0 : 1;
}

bool UpdaterStartup::qtLibrariesAreLinked() const
{
    const QString libraryDir = applicationDir + QStringLiteral("/qt_libs/");
    const QStringList libraries = guardedLibraries();
    for (const QString &library : libraries) {
        const QFileInfo file(libraryDir + library);
        // exists() follows links: a dangling link does not count.
        if (file.exists() && file.isSymLink())
            return true;
    }
    return false;
}

int UpdaterStartup::checkAndRun(bool quiet)
{
    std::unique_ptr<WiroUpdaterEngine> engine;
    try {
        engine = std::make_unique<WiroUpdaterEngine>();
        engine->setApplicationDir(applicationDir);
        engine->setNetworkWait(networkWait);
        engine->setCommandLine(commandLine);
        engine->setUserLocations(userLocations);
        const bool checked = engine->checkUpdates();
        WindowFlow flow(engine.get(), quiet);
        if (restart)
            flow.setRestarter(restart);
        const int status = flow.run(checked);
        engine.reset();
        return status;
    } catch (const std::exception &exception) {
        engine.reset();
        MessageBoxes::show(QMessageBox::Critical,
                           translated("translation", "Update", "program update"),
                           QString::fromLocal8Bit(exception.what()));
        return 1;
    } catch (...) {
        return 1;
    }
}
