#include "WiroSummaryDialog.h"

#include "catalogue/translated.h"
#include "engine/WiroUpdaterEngine.h"
#include "ui/loadForm.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

WiroSummaryDialog::WiroSummaryDialog(WiroUpdaterEngine *engine)
{
    QWidget *form = loadForm(QStringLiteral(":/res/Summary.ui"));
    auto *details = form->findChild<QPlainTextEdit *>(QStringLiteral("Updater_Summary_Details"));
    details->setPlainText(engine->getLog());
    if (!engine->installSucceeded) {
        form->findChild<QLabel *>(QStringLiteral("Updater_Summary_Status"))
            ->setText(translated("translation", "Installation failed"));
        // Where everything was put back, nothing needs reinstalling.
        QString instruction;
        switch (engine->installOutcome()) {
        case InstallationRun::Outcome::TakenBack:
            instruction =
                translated("translation", "Your installation is unchanged: the updates were taken "
                                          "back. You can go on using the messenger and try again "
                                          "later.");
            break;
        case InstallationRun::Outcome::Undecided:
            instruction = translated("translation", "Start the updater again: it completes the "
                                                    "updates, or takes them back.");
            break;
        default:
            instruction = translated(
                "translation", "Please reinstall application with package from official web page");
            break;
        }
        form->findChild<QLabel *>(QStringLiteral("Updater_Summary_Instruction"))
            ->setText(instruction);
    }
    auto *closeButton =
        form->findChild<QAbstractButton *>(QStringLiteral("Updater_Summary_Restart"));
    connect(closeButton, &QAbstractButton::clicked, this, &WiroSummaryDialog::closeChosen);
    // "View details" shows and hides the log, as the changelog's toggle does; the log starts
    // visible.
    auto *viewDetailsButton =
        form->findChild<QPushButton *>(QStringLiteral("Updater_Summary_ViewDetails"));
    connect(viewDetailsButton, &QPushButton::clicked, details,
            [details] { details->setVisible(!details->isVisible()); });
    connect(form, &QObject::destroyed, this, &QObject::deleteLater);

    form->setAttribute(Qt::WA_DeleteOnClose);
    form->setVisible(true);
}
