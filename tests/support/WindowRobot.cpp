#include "WindowRobot.h"

#include <QAbstractButton>
#include <QApplication>
#include <QWidget>

WindowRobot::WindowRobot()
{
    timer.setInterval(10);
    connect(&timer, &QTimer::timeout, this, &WindowRobot::poll);
    timer.start();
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
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *candidate : windows) {
        if (!candidate->isVisible() ||
            !candidate->objectName().startsWith(QStringLiteral("Updater_")))
            continue;
        if (!known.contains(candidate)) {
            known.append(candidate);
            seen.append(candidate->objectName());
        }
    }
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
