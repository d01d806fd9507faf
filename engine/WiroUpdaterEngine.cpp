#include "WiroUpdaterEngine.h"

#include "engine/ServerAnswerReader.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QProcess>

namespace {

// The stretch from the first "<s>" to the last "</s>", both included; empty when the output
// holds no such stretch.
QByteArray cutQuery(const QByteArray &output)
{
    static const QByteArray open = "<s>";
    static const QByteArray close = "</s>";
    const qsizetype start = output.indexOf(open);
    const qsizetype end = output.lastIndexOf(close);
    if (start < 0 || end < start + open.size())
        return QByteArray();
    return output.mid(start, end + close.size() - start);
}

// Each byte is taken as a Latin-1 character, up to the first zero byte, and sent as UTF-8.
QByteArray toWireEncoding(const QByteArray &query)
{
    const qsizetype zero = query.indexOf('\0');
    return QString::fromLatin1(zero < 0 ? query : query.left(zero)).toUtf8();
}

} // namespace

WiroUpdaterEngine::WiroUpdaterEngine()
    : server(UpdateServerAddress::fromEnvironment()),
      applicationDir(QCoreApplication::applicationDirPath())
{
}

WiroUpdaterEngine::~WiroUpdaterEngine()
{
    clearUpdates();
}

bool WiroUpdaterEngine::checkUpdates()
{
    const QByteArray query = toWireEncoding(cutQuery(askMessengerForQuery()));
    clearUpdates();

    // A connection left open by an earlier check is not reused.
    socket.abort();
    if (server.isValid())
        socket.connectToHost(server.host(), server.port());
    if (!server.isValid() || !socket.waitForConnected(networkWait)) {
        socket.abort();
        showCheckError(QCoreApplication::translate(
            "translation", "Couldn't connect to update server. Check your internet connection.",
            "nc"));
        return false;
    }

    if (!query.isEmpty()) {
        socket.write(query);
        socket.waitForBytesWritten(networkWait);
    }

    if (!readServerAnswer()) {
        clearUpdates();
        showCheckError(QCoreApplication::translate("translation",
                                                   "An error occured while comunicating update "
                                                   "server. Check your internet connection.",
                                                   "nc"));
        return false;
    }
    return true;
}

QByteArray WiroUpdaterEngine::askMessengerForQuery() const
{
    QProcess messenger;
    messenger.setProcessChannelMode(QProcess::MergedChannels);
    messenger.start(applicationDir + QStringLiteral("/wiro"), {QStringLiteral("-updatequery")});
    // A messenger that cannot be started gives no output, hence an empty query.
    if (!messenger.waitForStarted(-1))
        return QByteArray();
    messenger.closeWriteChannel();
    if (!messenger.waitForFinished(messengerWait)) {
        // A hung messenger must not hang the updater: what it printed so far is used.
        messenger.kill();
        messenger.waitForFinished(-1);
    }
    return messenger.readAll();
}

bool WiroUpdaterEngine::readServerAnswer()
{
    ServerAnswerReader reader;
    for (;;) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(networkWait))
            return false;
        switch (reader.addData(socket.readAll())) {
        case ServerAnswerReader::Status::NeedMoreData:
            break;
        case ServerAnswerReader::Status::Complete: {
            const QList<Update> offered = reader.updates();
            for (const Update &update : offered)
                updates.append(new Update(update));
            return true;
        }
        case ServerAnswerReader::Status::Malformed:
        case ServerAnswerReader::Status::TooLarge:
            return false;
        }
    }
}

void WiroUpdaterEngine::clearUpdates()
{
    qDeleteAll(updates);
    updates.clear();
}

void WiroUpdaterEngine::showCheckError(const QString &text)
{
    QMessageBox::critical(nullptr,
                          QCoreApplication::translate("translation", "Check updates", "nc"), text);
}
