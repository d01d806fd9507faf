#include "WiroInstallDialog.h"

#include "engine/WiroUpdaterEngine.h"
#include "ui/WiroSummaryDialog.h"
#include "ui/loadForm.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QWindow>

namespace {

// How long the window may take to appear before the run starts all the same.
constexpr qint64 exposureWaitMs = 1000;

} // namespace

WiroInstallDialog::WiroInstallDialog(WiroUpdaterEngine *updaterEngine)
    : engine(updaterEngine), form(loadForm(QStringLiteral(":/res/Install.ui")))
{
    progressBar = form->findChild<QProgressBar *>(QStringLiteral("Updater_Install_Progress"));
    auto *progressText = form->findChild<QLabel *>(QStringLiteral("Updater_Install_ProgressText"));
    connect(form, &QObject::destroyed, this, &QObject::deleteLater);
    connect(engine, &WiroUpdaterEngine::installProgress, progressBar, &QProgressBar::setValue);
    connect(engine, &WiroUpdaterEngine::installFile, progressText, &QLabel::setText);
    connect(engine, &WiroUpdaterEngine::installFinished, this, &WiroInstallDialog::finished);

    form->setAttribute(Qt::WA_DeleteOnClose);
    form->setVisible(true);
    // The run blocks the event loop until it is over: the window is put on the screen first,
    // so that the user sees it while the packages install.
    QElapsedTimer waited;
    waited.start();
    while (!form->windowHandle()->isExposed() && waited.elapsed() < exposureWaitMs)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    form->repaint();
    // The whole run happens here, before the constructor returns.
    engine->installUpdates();
}

void WiroInstallDialog::finished()
{
    form->close();
    new WiroSummaryDialog(engine);
}
