/*
 * Observes windows through an application-wide event filter and acts on them from queued calls.
 * Each shown top-level window whose object name starts with "Updater_" is recorded and starts a
 * pass over the queued actions. whenShown queues an action and starts a pass too, so an action for
 * a window that is already visible still runs.
 */
#include "WindowRobot.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QTest>
#include <QWidget>

WindowRobot::WindowRobot()
{
    qApp->installEventFilter(this);
}

bool WindowRobot::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show && watched->isWidgetType() &&
        static_cast<QWidget *>(watched)->isWindow() &&
        watched->objectName().startsWith(QStringLiteral("Updater_"))) {
        seen.append(watched->objectName());
        runActionsLater();
    }
    // Returning false lets every event through; the robot only watches.
    return false;
}

void WindowRobot::whenShown(const QString &window, std::function<void(QWidget *)> action)
{
    actions.append({window, std::move(action)});
    runActionsLater();
}

void WindowRobot::clickWhenShown(const QString &window, const QString &button)
{
    whenShown(window, [button](QWidget *form) {
        auto *target = form->findChild<QAbstractButton *>(button);
        // On a missing button QVERIFY2 records the failure and returns from the lambda, so nothing
        // is clicked.
        QVERIFY2(target, qPrintable(button));
        target->click();
    });
}

QWidget *WindowRobot::window(const QString &name)
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *candidate : windows) {
        if (candidate->isVisible() && candidate->objectName() == name)
            return candidate;
    }
    return nullptr;
}

QStringList WindowRobot::visibleWindows()
{
    QStringList names;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *candidate : windows) {
        if (candidate->isVisible() &&
            candidate->objectName().startsWith(QStringLiteral("Updater_")))
            names << candidate->objectName();
    }
    return names;
}

// A window is shown before the code that shows it has finished: act once control is back in an
// event loop, as a user would.
void WindowRobot::runActionsLater()
{
    QMetaObject::invokeMethod(this, &WindowRobot::runActions, Qt::QueuedConnection);
}

void WindowRobot::runActions()
{
    for (qsizetype i = 0; i < actions.size(); ++i) {
        if (QWidget *target = window(actions.at(i).window)) {
            // The action leaves the queue before it runs, so a nested event loop inside it, such
            // as a message box's, cannot run it a second time.
            const Action action = actions.takeAt(i);
            action.run(target);
            // The action may have closed windows or opened others: look again afterwards.
            runActionsLater();
            // One action per pass. The others wait for the queued pass, which sees the windows as
            // this action left them.
            return;
        }
    }
}
