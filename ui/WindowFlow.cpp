/*
 * WindowFlow leads one updater run through its windows. The check's result goes to run, the
 * changelog's choice leads to download, the engine's downloadFinished signal opens the
 * installation window and queues install, and install ends in the summary and, for some outcomes,
 * a retry or the end of the run. The dialogs are held in QPointer members, so a closed and deleted
 * window reads as null and the guards below stay correct. endRun tidies up and quits the event
 * loop, which makes run return. The static members only turn a start-up condition into a message
 * and an exit status.
 */
#include "WindowFlow.h"

#include "catalogue/RunTimings.h"
#include "catalogue/translated.h"
#include "engine/WiroUpdaterEngine.h"
#include "package/InstallationRecovery.h"
#include "ui/MessageBoxes.h"
#include "ui/WiroChangelogDialog.h"
#include "ui/WiroDownloadDialog.h"
#include "ui/WiroInstallDialog.h"
#include "ui/WiroSummaryDialog.h"

#include <QApplication>
#include <QProcess>
#include <QTimer>

#include <cstdio>

// By default the new updater is started with QProcess::startDetached, so it keeps running after
// this process quits. setRestarter replaces this.
WindowFlow::WindowFlow(WiroUpdaterEngine *updaterEngine, bool quietMode)
    : engine(updaterEngine), quiet(quietMode),
      restart([](const QString &program, const QStringList &arguments) {
          QProcess::startDetached(program, arguments);
      })
{
    // Engine errors are connected once for the whole run and can arrive whether or not a download
    // window is open.
    connect(engine, &WiroUpdaterEngine::error, this, &WindowFlow::reportDownloadFailure);
    connect(engine, &WiroUpdaterEngine::downloadFinished, this, [this] {
        // downloading was set by download(), which also started the download whose end this is.
        downloading->close();
        // The installation window is created before install is queued, because install and
        // showSummary both rely on installing.
        installing = new WiroInstallDialog(engine);
        // Started from the event loop, once the hand-over has returned.
        QMetaObject::invokeMethod(this, &WindowFlow::install, Qt::QueuedConnection);
    });
}

int WindowFlow::run(bool checked)
{
    const QString programUpdate = translated("translation", "Update", "program update");
    // A failed check always gets a box, even in quiet mode, and run returns 0 without entering the
    // event loop.
    if (!checked) {
        // An update refused before any window is said as the download's refusals are, with
        // what it means for the installation.
        if (engine->checkRefused())
            MessageBoxes::show(QMessageBox::Critical, programUpdate,
                               engine->errorString() + QStringLiteral("\n\n") + unchanged());
        else
            MessageBoxes::show(QMessageBox::Critical, translated("translation", "Check updates"),
                               engine->errorString());
        return 0;
    }
    // Quiet mode hides only the box saying that nothing was found.
    if (!engine->updatesAvailable()) {
        if (!quiet)
            MessageBoxes::show(QMessageBox::Information, programUpdate,
                               translated("translation", "No updates available."));
        return 0;
    }
    start();
    // exec returns once endRun calls quit(), which exits the loop with status 0.
    return QApplication::exec();
}

void WindowFlow::start()
{
    if (quiet) {
        download();
        return;
    }
    changelog = new WiroChangelogDialog(engine);
    connect(changelog, &WiroChangelogDialog::downloadNowChosen, this, &WindowFlow::download);
    // Choosing "later" closes the changelog and ends the run without downloading.
    connect(changelog, &WiroChangelogDialog::downloadLaterChosen, this, [this] {
        changelog->close();
        endRun();
    });
}

void WindowFlow::download()
{
    // In quiet mode start() never created a changelog, so the pointer is null here.
    if (changelog)
        changelog->close();
    downloading = new WiroDownloadDialog(engine);
    connect(downloading, &WiroDownloadDialog::cancelChosen, this, &WindowFlow::cancelDownload);
    // Started from the event loop: after the window is shown and the choice's slot returned.
    QTimer::singleShot(0, engine, &WiroUpdaterEngine::beginDownload);
}

void WindowFlow::cancelDownload()
{
    // The download is aborted before its window closes and the run ends, so no further progress
    // arrives at a closed window.
    engine->abortDownload();
    downloading->close();
    endRun();
}

void WindowFlow::reportDownloadFailure(const QString &message)
{
    // The error may arrive when there is no download window, in which case the QPointer is null.
    if (downloading)
        downloading->close();
    MessageBoxes::show(QMessageBox::Critical, WiroDownloadDialog::errorBoxTitle(),
                       message + QStringLiteral("\n\n") + unchanged());
    endRun();
}

void WindowFlow::install()
{
    // installUpdates is called only after the installation window is on screen.
    installing->waitUntilOnScreen();
    InstallationRun::Outcome outcome = engine->installUpdates();
    if (outcome == InstallationRun::Outcome::Installed) {
        showSummary();
        return;
    }
    // After an undecided outcome the run ends right after the summary is created, without waiting
    // for it to be closed.
    if (outcome == InstallationRun::Outcome::Undecided) {
        MessageBoxes::show(QMessageBox::Critical, translated("translation", "Update"),
                           translated("translation",
                                      "The updates are in place, but the updater could not "
                                      "record that they are complete. It completes them, or "
                                      "takes them back, when it starts next."));
        showSummary();
        endRun();
        return;
    }

    const InstallationRun::Failure &failure = engine->installFailure();
    const QString programUpdate = translated("translation", "Update", "program update");
    if (failure.setUpFailed) {
        // Without its installation directory the updater cannot run at all: the run is taken
        // back and ends.
        MessageBoxes::show(QMessageBox::Critical, programUpdate,
                           translated("translation", "Cannot run update!"));
        engine->rollBackUpdates();
        showSummary();
        endRun();
        return;
    }
    if (!failure.message.isEmpty())
        MessageBoxes::show(QMessageBox::Critical, programUpdate, failure.message);
    // For a package "core" with the file error "Permission denied", the question reads "Failed
    // installing package core", then a newline, then "Permission denied". Retry is the default
    // button.
    QString question =
        translated("translation", "Failed installing package ") + failure.packageName;
    if (!failure.fileError.isEmpty())
        question += u'\n' + failure.fileError;
    const QMessageBox::StandardButton answer =
        MessageBoxes::show(QMessageBox::Warning, translated("translation", "Update"), question,
                           QMessageBox::Abort | QMessageBox::Retry, QMessageBox::Retry);

    // The updates are rolled back whatever the answer was, and outcome now holds the rollback's
    // result for the summary and the ending.
    outcome = engine->rollBackUpdates();
    if (outcome == InstallationRun::Outcome::NotTakenBack)
        MessageBoxes::show(
            QMessageBox::Critical, translated("translation", "Update"),
            translated("translation",
                       "An error occured while rolling back update progress. Software may not "
                       "work properly. Try reinstalling whole application") +
                u'\n' + engine->unrestored().join(u'\n'));
    showSummary();
    // Retry starts the updater again with this run's arguments minus the first, which is the
    // program itself.
    if (answer == QMessageBox::Retry)
        restart(QCoreApplication::applicationFilePath(), engine->getCommandLine().mid(1));
    // After Abort with a successful rollback, the run does not end here: the summary stays open
    // until its closeChosen signal calls endRun.
    if (answer == QMessageBox::Retry || outcome == InstallationRun::Outcome::NotTakenBack)
        endRun();
}

void WindowFlow::report(bool quiet, QMessageBox::Icon icon, const QString &text)
{
    // The line goes to standard error in every mode; only the box depends on quiet.
    std::fprintf(stderr, "wiro-updater: %s\n", qPrintable(text));
    if (!quiet)
        MessageBoxes::show(icon, translated("translation", "Update", "program update"), text);
}

int WindowFlow::linkedQtLibraries()
{
    // No quiet flag applies here, so this box is always shown.
    MessageBoxes::show(
        QMessageBox::Critical, translated("translation", "Update", "program update"),
        translated("translation", "Detected symlinks to qt library. Aborting updater!"));
    return 1;
}

int WindowFlow::installationHeld(const QString &text, bool quiet)
{
    report(quiet, QMessageBox::Information, text);
    return 0;
}

std::optional<int> WindowFlow::afterRecovery(const InstallationRecovery &recovery, bool recovered,
                                             bool quiet)
{
    // For each interrupted run, the warning about vanished roots comes first, then the message for
    // how its recovery ended.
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
            // When another run holds the installation, its problem is shown only as information,
            // and no reinstall advice is given.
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
    // When recovery succeeded the start goes on; otherwise the returned status ends it.
    if (recovered)
        return std::nullopt;
    // Another run changes an installation of the interrupted one: that run ends as this one
    // would have at the start.
    return recovery.heldElsewhere() ? 0 : 1;
}

int WindowFlow::runThrew(const QString &what)
{
    MessageBoxes::show(QMessageBox::Critical, translated("translation", "Update", "program update"),
                       what);
    return 1;
}

QString WindowFlow::unchanged()
{
    return translated("translation", "Your installation is unchanged. Try again later.");
}

QString WindowFlow::summaryInstruction(InstallationRun::Outcome outcome)
{
    // Installed needs no instruction, so it returns an empty string. PackageFailed and
    // NotTakenBack fall through to the reinstall advice.
    switch (outcome) {
    case InstallationRun::Outcome::Installed:
        return QString();
    // Where everything was put back, nothing needs reinstalling.
    case InstallationRun::Outcome::TakenBack:
        return translated("translation", "Your installation is unchanged: the updates were taken "
                                         "back. You can go on using the messenger and try again "
                                         "later.");
    case InstallationRun::Outcome::Undecided:
        return translated("translation", "Start the updater again: it completes the updates, or "
                                         "takes them back.");
    case InstallationRun::Outcome::PackageFailed:
    case InstallationRun::Outcome::NotTakenBack:
        break;
    }
    return translated("translation",
                      "Please reinstall application with package from official web page");
}

void WindowFlow::showSummary()
{
    // The installation window closes as the summary opens, with the engine's log, its success flag
    // and the instruction for its outcome.
    installing->close();
    auto *summary = new WiroSummaryDialog(engine->getLog(), engine->installSucceeded,
                                          summaryInstruction(engine->installOutcome()));
    connect(summary, &WiroSummaryDialog::closeChosen, this, &WindowFlow::endRun);
    // Once the window is painted, the run tidies up after itself.
    QTimer::singleShot(0, this, [this] {
        RunTimings::report("summary");
        engine->tidyUp();
        RunTimings::report("tidied");
    });
}

void WindowFlow::endRun()
{
    // The engine tidies up before quit(), so the work is done before run() returns.
    engine->tidyUp();
    QCoreApplication::quit();
}
