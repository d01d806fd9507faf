#include "WiroDownloadDialog.h"

#include "engine/WiroUpdaterEngine.h"
#include "package/MessageBoxes.h"
#include "ui/WiroInstallDialog.h"
#include "ui/loadForm.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

WiroDownloadDialog::WiroDownloadDialog(WiroUpdaterEngine *updaterEngine)
    : engine(updaterEngine), form(loadForm(QStringLiteral(":/res/Download.ui")))
{
    progressBar = form->findChild<QProgressBar *>(QStringLiteral("Updater_Download_Progress"));
    auto *progressText = form->findChild<QLabel *>(QStringLiteral("Updater_Download_ProgressText"));
    auto *cancelButton = form->findChild<QPushButton *>(QStringLiteral("Updater_Download_Cancel"));
    connect(form, &QObject::destroyed, this, &QObject::deleteLater);
    connect(engine, &WiroUpdaterEngine::downloadProgress, progressBar, &QProgressBar::setValue);
    connect(engine, &WiroUpdaterEngine::error, this, &WiroDownloadDialog::error);
    connect(engine, &WiroUpdaterEngine::downloadFile, progressText, &QLabel::setText);
    connect(engine, &WiroUpdaterEngine::downloadFinished, this, &WiroDownloadDialog::finished);
    // In this order: a click first stops the download, then closes the window.
    connect(cancelButton, &QPushButton::clicked, engine, &WiroUpdaterEngine::abortDownload);
    connect(cancelButton, &QPushButton::clicked, form, &QWidget::close);

    form->setAttribute(Qt::WA_DeleteOnClose);
    form->setVisible(true);
    // Started from the event loop: after the window is shown and the creator's slot returned.
    QTimer::singleShot(0, engine, &WiroUpdaterEngine::beginDownload);
}

void WiroDownloadDialog::error(const QString &str)
{
    form->close();
    //: The title of the download's error box, shown as "Update" in every language: leave it
    //: without a translation.
    MessageBoxes::show(QMessageBox::Critical, tr("Update"), str);
}

void WiroDownloadDialog::finished()
{
    form->close();
    new WiroInstallDialog(engine);
}
