#include "MessageBoxAnswerer.h"

#include "tests/support/WindowRobot.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>

MessageBoxAnswerer::MessageBoxAnswerer()
{
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, this, &MessageBoxAnswerer::answerOpenBox);
    poll.start();
}

void MessageBoxAnswerer::answerOpenBox()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box || !box->isVisible())
        return;

    QPushButton *defaultButton = box->defaultButton();
    seen.append(Box{box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                    defaultButton ? box->standardButton(defaultButton) : QMessageBox::NoButton,
                    WindowRobot::visibleWindows()});

    QMessageBox::StandardButton answer = answers.isEmpty() ? QMessageBox::Ok : answers.takeFirst();
    QAbstractButton *button = box->button(answer);
    if (!button && box->buttons().size() == 1)
        button = box->buttons().first();
    if (button)
        button->click();
}
