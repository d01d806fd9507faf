#include "WindowRobot.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QWidget>

WindowRobot::WindowRobot()
{
    timer.setInterval(10);
    connect(&timer, &QTimer::timeout, this, &WindowRobot::poll);
    timer.start();
    qApp->installEventFilter(this);
}

bool WindowRobot::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show && watched->isWidgetType() &&
        static_cast<QWidget *>(watched)->isWindow() &&
        watched->objectName().startsWith(QStringLiteral("Updater_")))
        seen.append(watched->objectName());
    return false;
}

void WindowRobot::whenShown(const QString &window, std::function<bool(QWidget *)> action)
{
    actions.append({window, std::move(action)});
}

void WindowRobot::clickWhenShown(const QString &window, const QString &button)
{
    whenShown(window, [button](QWidget *form) {
        auto *target = form->findChild<QAbstractButton *>(button);
        if (!target)
            return false;
        target->click();
        return true;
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

void WindowRobot::poll()
{
    for (qsizetype i = 0; i < actions.size();) {
        QWidget *target = window(actions.at(i).window);
        if (target && actions.at(i).run(target)) {
            actions.removeAt(i);
            // The action may have closed windows or opened boxes: look again on the next poll.
            return;
        }
        ++i;
    }
}
