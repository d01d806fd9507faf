#pragma once

#include <QObject>

class QWidget;
class WiroUpdaterEngine;

// The installation window: shows the installation's progress and the step under way. It has
// no button: an installation cannot be cancelled.
class WiroInstallDialog : public QObject
{
    Q_OBJECT

public:
    explicit WiroInstallDialog(WiroUpdaterEngine *engine);

    // Waits (a second at most) until the window is on the screen: the installation blocks the
    // event loop until it is over, and the user is to see the window meanwhile.
    void waitUntilOnScreen();
    // Closes the window; the dialog goes with it.
    void close();

private:
    QWidget *form;
};
