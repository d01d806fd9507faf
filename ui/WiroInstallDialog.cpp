#include "WiroInstallDialog.h"

#include "engine/WiroUpdaterEngine.h"
#include "ui/WiroSummaryDialog.h"
#include "ui/loadForm.h"

#include <QLabel>
#include <QProgressBar>

WiroInstallDialog::WiroInstallDialog(WiroUpdaterEngine *engine)
    : engine(engine), form(loadForm(QStringLiteral(":/res/Install.ui")))
{
    progressBar = form->findChild<QProgressBar *>(QStringLiteral("Updater_Install_Progress"));
    auto *progressText = form->findChild<QLabel *>(QStringLiteral("Updater_Install_ProgressText"));
    connect(form, &QObject::destroyed, this, &QObject::deleteLater);
    connect(engine, &WiroUpdaterEngine::installProgress, progressBar, &QProgressBar::setValue);
    connect(engine, &WiroUpdaterEngine::installFile, progressText, &QLabel::setText);
    connect(engine, &WiroUpdaterEngine::installFinished, this, &WiroInstallDialog::finished);

    form->setAttribute(Qt::WA_DeleteOnClose);
    form->setVisible(true);
    // The whole run happens here, before the constructor returns.
    engine->installUpdates();
}

void WiroInstallDialog::finished()
{
    form->close();
    new WiroSummaryDialog(engine);
}
