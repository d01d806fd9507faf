#pragma once

#include "catalogue/Update.h"
#include "engine/UpdateServerAddress.h"

#include <QDeadlineTimer>
#include <QList>
#include <QSet>
#include <QString>
#include <QTcpSocket>

// The update check: runs the messenger for its update query, sends the query to the update
// server and reads the server's answer into the updates on offer. It blocks the calling thread
// until it has the answer or has failed.
class UpdateCheck
{
public:
    static constexpr int defaultMessengerWait = 60000;
    static constexpr int defaultDeadline = 60000;

    // The messenger "wiro" is run from messengerDir.
    UpdateCheck(const QString &messengerDir, const UpdateServerAddress &serverAddress);

    // How long the server may stay silent, in milliseconds, before the check fails.
    void setNetworkWait(int milliseconds) { networkWait = milliseconds; }
    // How long the messenger may take to print its query, in milliseconds; a messenger that
    // hangs is stopped and what it printed so far is used.
    void setMessengerWait(int milliseconds) { messengerWait = milliseconds; }
    // How long the exchange may take in all, from the connection on, in milliseconds: a server
    // that sends a byte now and then cannot keep the check waiting beyond it.
    void setDeadline(int milliseconds) { deadline = milliseconds; }

    // Asks the messenger and the server. True when the answer was read, whether it offered any
    // update or not; false when the server could not be reached or its answer not read, which
    // errorString() describes.
    bool run();
    const QString &errorString() const { return error; }

    // The updates on offer, in the order of the answer; empty after a failed check. An answer
    // that offers a component twice fails the check.
    const QList<Update> &updates() const { return offered; }
    // Whether the query named the update's component.
    bool wasAskedFor(const Update &update) const;

    // The stretch of the messenger's output from the first "<s>" to the last "</s>", both
    // included; empty when the output holds no such stretch.
    static QByteArray cutQuery(const QByteArray &output);
    // The query with the updater's announcement that it applies zstd patches, "<patches
    // format='zstd'/>", as the last child of its update element; the query as it is when it
    // has no "</update>". A server that knows nothing of patches passes over the element.
    static QByteArray announcingPatches(const QByteArray &query);

private:
    QByteArray askMessengerForQuery() const;
    bool readAnswer(const QDeadlineTimer &end);
    bool fail(const QString &message);

    QString applicationDir;
    UpdateServerAddress server;
    // Kept open after the check: the connection ends with the check's owner.
    QTcpSocket socket;
    // The components of the query sent, by their keys.
    QSet<ComponentId> asked;
    QList<Update> offered;
    QString error;
    int networkWait = UpdateServerAddress::defaultNetworkWait;
    int messengerWait = defaultMessengerWait;
    int deadline = defaultDeadline;
};
