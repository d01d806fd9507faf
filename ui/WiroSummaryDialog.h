#pragma once

#include <QObject>

class QString;

// The last window of a run that reached the installation: whether it succeeded, what the user
// should do next, and the run's log, as the window flow gives them. It tells when the user
// chose "Close".
class WiroSummaryDialog : public QObject
{
    Q_OBJECT

public:
    // After a failure, instruction says what the user should do next; after a success, the
    // form's own words stand.
    WiroSummaryDialog(const QString &log, bool succeeded, const QString &instruction);

signals:
    void closeChosen();
};
