#pragma once

#include "catalogue/Update.h"
#include "engine/UpdateServerAddress.h"

#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QVector>

// The central object of an update run: it asks the messenger which components are installed,
// asks the update server what is new and owns the updates on offer.
class WiroUpdaterEngine : public QObject
{
    Q_OBJECT

public:
    static constexpr int defaultNetworkWait = 30000;
    static constexpr int defaultMessengerWait = 60000;

    WiroUpdaterEngine();
    ~WiroUpdaterEngine() override;

    // Runs the messenger for its update query, sends the query to the update server and reads
    // the updates on offer. Blocks until the answer is read or the check has failed; a failure
    // has been shown to the user in a message box when it returns false.
    bool checkUpdates();
    bool updatesAvailable() const { return !updates.isEmpty(); }
    // The engine keeps ownership of the records.
    QVector<Update *> getUpdates() const { return updates; }

    // Where the messenger "wiro" is found; the updater's own directory unless a test says else.
    void setApplicationDir(const QString &dir) { applicationDir = dir; }
    const QString &getApplicationDir() const { return applicationDir; }
    // How long a network wait lasts before the server counts as silent, in milliseconds.
    void setNetworkWait(int milliseconds) { networkWait = milliseconds; }
    // How long the messenger may take to print its query before it is stopped, in milliseconds.
    void setMessengerWait(int milliseconds) { messengerWait = milliseconds; }

private:
    QByteArray askMessengerForQuery() const;
    bool readServerAnswer();
    void clearUpdates();
    static void showCheckError(const QString &text);

    QTcpSocket socket;
    QVector<Update *> updates;
    UpdateServerAddress server;
    QString applicationDir;
    int networkWait = defaultNetworkWait;
    int messengerWait = defaultMessengerWait;
};
