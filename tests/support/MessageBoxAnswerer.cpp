/*
 * Watches every object's events through an application-wide filter; on a QMessageBox's Show event
 * it records what the box shows, then queues the answer so that it runs once the box's own event
 * loop does.
 */
#include "MessageBoxAnswerer.h"

#include "tests/support/WindowRobot.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QPushButton>

MessageBoxAnswerer::MessageBoxAnswerer()
{
    qApp->installEventFilter(this);
}

bool MessageBoxAnswerer::eventFilter(QObject *watched, QEvent *event)
{
    auto *box = qobject_cast<QMessageBox *>(watched);
    if (event->type() != QEvent::Show || !box)
        return false;

    QPushButton *defaultButton = box->defaultButton();
    QStringList buttonTexts;
    for (QAbstractButton *button : box->buttons())
        buttonTexts << button->text();
    // A box without a default button records NoButton instead of looking one up.
    seen.append(Box{box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                    defaultButton ? box->standardButton(defaultButton) : QMessageBox::NoButton,
                    WindowRobot::visibleWindows(), buttonTexts});
    // The box is shown before its event loop starts; an answer given now would be lost.
    QMetaObject::invokeMethod(
        this, [this, shown = QPointer<QMessageBox>(box)] { answer(shown); }, Qt::QueuedConnection);
    return false;
}

void MessageBoxAnswerer::answer(QMessageBox *box)
{
    // The box may have been answered or destroyed before the queued call runs; the QPointer then
    // gives null.
    if (!box || !box->isVisible())
        return;
    QMessageBox::StandardButton chosen = answers.isEmpty() ? QMessageBox::Ok : answers.takeFirst();
    QAbstractButton *button = box->button(chosen);
    // When the chosen standard button is absent, a box with a single button gets that one;
    // otherwise nothing is clicked and the box stays open.
    if (!button && box->buttons().size() == 1)
        button = box->buttons().first();
    if (button)
        button->click();
}
