/*
 * Builds the closing summary window: the log goes into the details box and, after a failure, the
 * status and instruction labels are replaced; after a success the form's texts stay and
 * instruction is ignored. The Close button only emits closeChosen. The object keeps no members;
 * the form owns the widgets, and its destruction deletes this object.
 */
#include "WiroSummaryDialog.h"

#include "catalogue/translated.h"
#include "ui/loadForm.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

WiroSummaryDialog::WiroSummaryDialog(const QString &log, bool succeeded, const QString &instruction)
{
    QWidget *form = loadForm(QStringLiteral(":/res/Summary.ui"));
    auto *details = form->findChild<QPlainTextEdit *>(QStringLiteral("Updater_Summary_Details"));
    details->setPlainText(log);
    if (!succeeded) {
        form->findChild<QLabel *>(QStringLiteral("Updater_Summary_Status"))
            ->setText(translated("translation", "Installation failed"));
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
    // Using details as the context object drops the connection if the box is destroyed first.
    connect(viewDetailsButton, &QPushButton::clicked, details,
            [details] { details->setVisible(!details->isVisible()); });
    connect(form, &QObject::destroyed, this, &QObject::deleteLater);

    form->setAttribute(Qt::WA_DeleteOnClose);
    form->setVisible(true);
}
