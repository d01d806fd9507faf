#pragma once

#include <QMessageBox>
#include <QString>

// Every message box of the updater is shown through here: modal, without a parent window, its
// buttons in the installed language (the updater's catalogue carries their texts; Qt's own
// catalogue is not installed).
class MessageBoxes
{
public:
    // Shows a box and returns the button pressed.
    static QMessageBox::StandardButton
    show(QMessageBox::Icon icon, const QString &title, const QString &text,
         QMessageBox::StandardButtons buttons = QMessageBox::Ok,
         QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
};
