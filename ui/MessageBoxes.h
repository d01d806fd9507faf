#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

// Every message box of the updater is shown through here: modal, without a parent window. A
// test or a fuzz target puts an answerer of its own in place of the real boxes, so that no box
// ever waits for a user who is not there.
class MessageBoxes
{
public:
    using Answerer = std::function<QMessageBox::StandardButton(
        QMessageBox::Icon icon, const QString &title, const QString &text,
        QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)>;

    // Shows a box (or asks the answerer) and returns the button pressed.
    static QMessageBox::StandardButton
    show(QMessageBox::Icon icon, const QString &title, const QString &text,
         QMessageBox::StandardButtons buttons = QMessageBox::Ok,
         QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
    // An empty answerer brings the real boxes back.
    static void setAnswerer(Answerer answerer);
};
