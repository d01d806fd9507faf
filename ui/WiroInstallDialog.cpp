/*
 * Shows the installation window, with engine signals driving its bar and label directly.
 * waitUntilOnScreen pumps events, skipping user input, until the native window is exposed or a
 * second passes, then repaints so the window holds current content before the blocking
 * installation starts. Closing the form deletes it and then this object.
 */
#include "WiroInstallDialog.h"

#include "engine/WiroUpdaterEngine.h"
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

WiroInstallDialog::WiroInstallDialog(WiroUpdaterEngine *engine)
    : form(loadForm(QStringLiteral(":/res/Install.ui")))
{
    auto *progressBar = form->findChild<QProgressBar *>(QStringLiteral("Updater_Install_Progress"));
    auto *progressText = form->findChild<QLabel *>(QStringLiteral("Updater_Install_ProgressText"));
    connect(form, &QObject::destroyed, this, &QObject::deleteLater);
    connect(engine, &WiroUpdaterEngine::installProgress, progressBar, &QProgressBar::setValue);
    connect(engine, &WiroUpdaterEngine::installFile, progressText, &QLabel::setText);

    form->setAttribute(Qt::WA_DeleteOnClose);
    form->setVisible(true);
}

void WiroInstallDialog::waitUntilOnScreen()
{
    QElapsedTimer waited;
    waited.start();
    // windowHandle is non-null here because the constructor already made the form visible, which
    // creates its native window.
    while (!form->windowHandle()->isExposed() && waited.elapsed() < exposureWaitMs)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    form->repaint();
}

void WiroInstallDialog::close()
{
    form->close();
}
