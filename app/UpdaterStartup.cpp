#include "UpdaterStartup.h"

#include "engine/FixUpScript.h"
#include "engine/InstallationRun.h"
#include "engine/WiroUpdaterEngine.h"
#include "package/InstallationRecovery.h"
#include "package/InstallationState.h"
#include "ui/WindowFlow.h"
#include "ui/registerUpdaterResources.h"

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

    // The catalogue is not installed yet: this box is always in English.
    if (qtLibrariesAreLinked())
        return WindowFlow::linkedQtLibraries();

    if (translator.load(QStringLiteral(":/languages/wiro_pl_PL.qm")))
        QCoreApplication::installTranslator(&translator);

    const bool quiet = commandLine.contains(QStringLiteral("-q"));
    // One run per installation at a time: the installations this run may change are locked
    // before anything is recovered, changed or recorded, and stay locked until it ends.
    if (!lockInstallations())
        return WindowFlow::installationHeld(lock.errorString(), quiet);
    InstallationRecovery recovery(lock);
    // The script is the installation's own, whatever directory a journal names: a journal is
    // no place to take a program from.
    recovery.setFixUp([this](const QString &) { FixUpScript::run(applicationDir); });
    const bool recovered =
        recovery.recover(InstallationRun::targetRoots(commandLine, userLocations),
                         InstallationState::legacyJournalPath(userLocations.data()));
    if (const std::optional<int> ended = WindowFlow::afterRecovery(recovery, recovered, quiet))
        return *ended;
    return checkAndRun(quiet);
}

bool UpdaterStartup::lockInstallations()
{
    const QStringList roots = InstallationRun::targetRoots(commandLine, userLocations);
    for (const QString &root : roots) {
        // The plug-in directory is made for its lock; a messenger's directory that does not
        // exist holds nothing to protect.
        if (root == roots.last())
            QDir().mkpath(root);
        if (QFileInfo(root).isDir() && !lock.lock(root, lockWait))
            return false;
    }
    return true;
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
        return WindowFlow::runThrew(QString::fromLocal8Bit(exception.what()));
    } catch (...) {
        return 1;
    }
}
