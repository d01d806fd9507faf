/*
 * Shows the download window and forwards the engine's signals straight to its widgets:
 * downloadProgress sets the bar's value, downloadFile the label's text. Cancel only emits
 * cancelChosen; stopping the download is left to the listener. Closing the form deletes it and,
 * through its destroyed signal, this object.
 */
#include "WiroDownloadDialog.h"

#include "engine/WiroUpdaterEngine.h"
#include "ui/loadForm.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

WiroDownloadDialog::WiroDownloadDialog(WiroUpdaterEngine *engine)
    : form(loadForm(QStringLiteral(":/res/Download.ui")))
{
    auto *progressBar =
        form->findChild<QProgressBar *>(QStringLiteral("Updater_Download_Progress"));
    auto *progressText = form->findChild<QLabel *>(QStringLiteral("Updater_Download_ProgressText"));
    auto *cancelButton = form->findChild<QPushButton *>(QStringLiteral("Updater_Download_Cancel"));
    connect(form, &QObject::destroyed, this, &QObject::deleteLater);
    connect(engine, &WiroUpdaterEngine::downloadProgress, progressBar, &QProgressBar::setValue);
    connect(engine, &WiroUpdaterEngine::downloadFile, progressText, &QLabel::setText);
    connect(cancelButton, &QPushButton::clicked, this, &WiroDownloadDialog::cancelChosen);

    form->setAttribute(Qt::WA_DeleteOnClose);
    form->setVisible(true);
}

// tr looks the text up in this class's context.
QString WiroDownloadDialog::errorBoxTitle()
{
    //: The title of the download's error box, as the title of the updater's other boxes.
    return tr("Update");
}

void WiroDownloadDialog::close()
{
    form->close();
}
