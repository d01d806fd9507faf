#pragma once

#include <QObject>

class QWidget;
class WiroUpdaterEngine;

// The last window of a run that reached the installation: whether it succeeded, what the user
// should do next, and the run's log. It tells when the user chose "Close".
class WiroSummaryDialog : public QObject
{
    Q_OBJECT

public:
    explicit WiroSummaryDialog(WiroUpdaterEngine *engine);

signals:
    void closeChosen();
};
