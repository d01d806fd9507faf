#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>

// Answers the modal message boxes that the code under test shows, and records what each showed.
// Boxes are answered with the queued buttons in order, then with Ok (or the box's only button),
// from the box's own event loop as soon as it runs.
class MessageBoxAnswerer : public QObject
{
    Q_OBJECT

public:
    struct Box
    {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton;
        // The run's windows that were visible while the box was shown.
        QStringList windowsBehind;
        // The texts of its buttons, in the order the box shows them.
        QStringList buttonTexts;
    };

    MessageBoxAnswerer();

    void queueAnswer(QMessageBox::StandardButton button) { answers.append(button); }
    const QList<Box> &boxes() const { return seen; }
    void clear() { seen.clear(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void answer(QMessageBox *box);

    QList<QMessageBox::StandardButton> answers;
    QList<Box> seen;
};
