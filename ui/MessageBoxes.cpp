#include "MessageBoxes.h"

namespace {

MessageBoxes::Answerer &currentAnswerer()
{
    static MessageBoxes::Answerer answerer;
    return answerer;
}

} // namespace

QMessageBox::StandardButton MessageBoxes::show(QMessageBox::Icon icon, const QString &title,
                                               const QString &text,
                                               QMessageBox::StandardButtons buttons,
                                               QMessageBox::StandardButton defaultButton)
{
    if (const Answerer &answerer = currentAnswerer())
        return answerer(icon, title, text, buttons, defaultButton);
    switch (icon) {
    case QMessageBox::Warning:
        return QMessageBox::warning(nullptr, title, text, buttons, defaultButton);
    case QMessageBox::Information:
        return QMessageBox::information(nullptr, title, text, buttons, defaultButton);
    default:
        return QMessageBox::critical(nullptr, title, text, buttons, defaultButton);
    }
}

void MessageBoxes::setAnswerer(Answerer answerer)
{
    currentAnswerer() = std::move(answerer);
}
