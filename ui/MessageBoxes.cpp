/*
 * Each updater message box is built on the stack, run modally with exec, and given button labels
 * from the updater's own catalogue. The answer is the standard button that was clicked, or exec's
 * return value when the box was closed without a click.
 */
#include "MessageBoxes.h"

#include "catalogue/translated.h"

#include <QAbstractButton>

QMessageBox::StandardButton MessageBoxes::show(QMessageBox::Icon icon, const QString &title,
                                               const QString &text,
                                               QMessageBox::StandardButtons buttons,
                                               QMessageBox::StandardButton defaultButton)
{
    QMessageBox box(icon, title, text, buttons);
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    // Only OK, Abort and Retry are relabelled. box.button returns null for a standard button the
    // box does not have, so those buttons are skipped.
    const std::pair<QMessageBox::StandardButton, QString> texts[] = {
        {QMessageBox::Ok, translated("translation", "OK")},
        {QMessageBox::Abort, translated("translation", "Abort")},
        {QMessageBox::Retry, translated("translation", "Retry")}};
    for (const auto &[button, label] : texts) {
        if (QAbstractButton *shown = box.button(button))
            shown->setText(label);
    }
    const int pressed = box.exec();
    // Closing the box with its title bar's button answers as its escape button does.
    return box.clickedButton() ? box.standardButton(box.clickedButton())
                               : static_cast<QMessageBox::StandardButton>(pressed);
}
