#pragma once

#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>

class QWidget;

// Watches the application's top-level windows the way a user sees them: records each named
// window that is shown, in order (also one that is gone before the event loop runs again), and
// acts on windows while they are shown, from the application's event loop or the nested loops
// of message boxes.
class WindowRobot : public QObject
{
    Q_OBJECT

public:
    WindowRobot();

    // Runs action once on the named window, as soon as it is visible and the event loop (the
    // application's or a message box's) runs.
    void whenShown(const QString &window, std::function<void(QWidget *)> action);
    // Clicks a button of the named window once it is visible.
    void clickWhenShown(const QString &window, const QString &button);

    // Object names of the windows that appeared, in order of appearance.
    const QStringList &windowsSeen() const { return seen; }

    // The visible top-level window with this object name, or null.
    static QWidget *window(const QString &name);
    // Names of the visible top-level windows of the run.
    static QStringList visibleWindows();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Action
    {
        QString window;
        std::function<void(QWidget *)> run;
    };

    void runActionsLater();
    void runActions();

    QStringList seen;
    QList<Action> actions;
};
