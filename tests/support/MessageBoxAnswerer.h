#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

// Answers the modal message boxes that the code under test shows, and records what each showed.
// Boxes are answered with the queued buttons in order, then with Ok (or the box's only button).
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
    };

    MessageBoxAnswerer();

    void queueAnswer(QMessageBox::StandardButton button) { answers.append(button); }
    const QList<Box> &boxes() const { return seen; }
    void clear() { seen.clear(); }

private:
    void answerOpenBox();

    QTimer poll;
    QList<QMessageBox::StandardButton> answers;
    QList<Box> seen;
};
