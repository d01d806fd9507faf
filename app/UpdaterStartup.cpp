#include "UpdaterStartup.h"

#include "catalogue/translated.h"
#include "engine/WiroUpdaterEngine.h"
#include "package/InstallJournal.h"
#include "ui/MessageBoxes.h"
#include "ui/registerUpdaterResources.h"

#include <cstdio>

#include <QApplication>
#include <QFileInfo>

#include <exception>
#include <memory>

UpdaterStartup::UpdaterStartup()
    : applicationDir(QCoreApplication::applicationDirPath()),
      commandLine(QCoreApplication::arguments()), userLocations(UserLocations::fromEnvironment()),
      networkWait(WiroUpdaterEngine::defaultNetworkWait)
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
    if (!recoverInterruptedUpdate(quiet))
        return 1;
    return checkAndRun(quiet);
}

bool UpdaterStartup::recoverInterruptedUpdate(bool quiet) const
{
    const QString title = translated("translation", "Update", "program update");
    InstallJournal journal(InstallJournal::pathIn(userLocations));
    switch (journal.recover()) {
    case InstallJournal::Recovery::NothingToDo:
        return true;
    case InstallJournal::Recovery::Completed:
        std::fprintf(stderr, "wiro-updater: an interrupted update had installed; tidied up\n");
        return true;
    case InstallJournal::Recovery::TakenBack: {
        const QString text = translated("translation", "An interrupted update was taken back.");
        std::fprintf(stderr, "wiro-updater: %s\n", qPrintable(text));
        if (!quiet)
            MessageBoxes::show(QMessageBox::Information, title, text);
        return true;
    }
    case InstallJournal::Recovery::Failed:
        break;
    }
    // Nothing further is changed: the record stays for the user or support.
    const QString text =
        translated("translation", "An interrupted update could not be taken back: %1. Its "
                                  "record stays in %2.")
            .arg(journal.errorString(), journal.path());
    std::fprintf(stderr, "wiro-updater: %s\n", qPrintable(text));
    if (!quiet)
        MessageBoxes::show(QMessageBox::Critical, title, text);
    return false;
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
        if (!engine->checkUpdates()) {
            MessageBoxes::show(QMessageBox::Critical, translated("translation", "Check updates"),
                               engine->errorString());
            return 0;
        }
        if (engine->updatesAvailable()) {
            WindowFlow flow(engine.get(), quiet);
            if (restart)
                flow.setRestarter(restart);
            flow.start();
            const int status = QApplication::exec();
            engine.reset();
            return status;
        }
        if (!quiet)
            MessageBoxes::show(QMessageBox::Information,
                               translated("translation", "Update", "program update"),
                               translated("translation", "No updates available."));
        return 0;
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
