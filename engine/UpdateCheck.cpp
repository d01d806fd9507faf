/*
 * Runs one update check on the calling thread. The messenger's merged output is cut down to its
 * <s>…</s> query, re-encoded as UTF-8 and given the patch announcement. The query goes out over a
 * fresh connection, and the answer is read chunk by chunk into the offered updates. run() resets
 * asked, offered and error first, and every failure passes through fail(), which stores the
 * message and returns false.
 */
#include "UpdateCheck.h"

#include "catalogue/RunTimings.h"
#include "catalogue/translated.h"
#include "engine/ServerAnswerReader.h"
#include "formats/ExchangeNames.h"
#include "formats/PatchFormat.h"

#include <QProcess>
#include <QXmlStreamReader>

namespace {

// The components the query names; none when it is no query that can be read.
QSet<ComponentId> componentsOf(const QByteArray &query)
{
    QSet<ComponentId> components;
    // The query still carries the 3-byte "<s>" and the 4-byte "</s>" from cutQuery, so 3 bytes go
    // from the front and 7 in all: "<s><update/></s>" leaves "<update/>".
    QXmlStreamReader reader(query.mid(3, query.size() - 7));
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement ||
            reader.name() != QLatin1String(ExchangeNames::component))
            continue;
        const QXmlStreamAttributes attributes = reader.attributes();
        components << ComponentId{
            attributes.value(QLatin1String(ExchangeNames::project)).toString(),
            attributes.value(QLatin1String(ExchangeNames::name)).toString(),
            attributes.value(QLatin1String(ExchangeNames::type)).toString()};
    }
    // A parse error anywhere discards even the components read before it, so wasAskedFor() then
    // says no to every update.
    return reader.hasError() ? QSet<ComponentId>() : components;
}

// Each byte is taken as a Latin-1 character, up to the first zero byte, and sent as UTF-8.
QByteArray toWireEncoding(const QByteArray &query)
{
    const qsizetype zero = query.indexOf('\0');
    // A byte such as 0xE9 becomes the two UTF-8 bytes 0xC3 0xA9.
    return QString::fromLatin1(zero < 0 ? query : query.left(zero)).toUtf8();
}

} // namespace

UpdateCheck::UpdateCheck(const QString &messengerDir, const UpdateServerAddress &serverAddress)
    : applicationDir(messengerDir), server(serverAddress)
{
}

QByteArray UpdateCheck::cutQuery(const QByteArray &output)
{
    static const QByteArray open = "<s>";
    static const QByteArray close = "</s>";
    const qsizetype start = output.indexOf(open);
    const qsizetype end = output.lastIndexOf(close);
    // The close marker must start at or after the end of the open one, so "</s><s>" gives nothing.
    // For "log<s>q</s>end", start is 3 and end is 7, and the 8 bytes from 3 are "<s>q</s>".
    if (start < 0 || end < start + open.size())
        return QByteArray();
    return output.mid(start, end + close.size() - start);
}

QByteArray UpdateCheck::announcingPatches(const QByteArray &query)
{
    QByteArray announced = query;
    const qsizetype end = query.lastIndexOf("</update>");
    if (end >= 0)
        announced.insert(end, QByteArray("<") + ExchangeNames::patches + ' ' +
                                  ExchangeNames::patchFormat + "='" + PatchFormat::name + "'/>");
    return announced;
}

bool UpdateCheck::run()
{
    const RunTimings::Phase timed("check");
    // Cutting comes first, so the messenger's other output is dropped before encoding. An empty
    // output stays empty through every step, because it holds no "</update>".
    const QByteArray query = announcingPatches(toWireEncoding(cutQuery(askMessengerForQuery())));
    asked = componentsOf(query);
    offered.clear();
    error.clear();

    // A connection left open by an earlier check is not reused.
    socket.abort();
    // Started before the connection attempt, so the time spent connecting counts against the
    // deadline too.
    const QDeadlineTimer end(deadline);
    if (server.isValid())
        socket.connectToHost(server.host(), server.port());
    if (!server.isValid() || !socket.waitForConnected(networkWait)) {
        socket.abort();
        return fail(translated(
            "translation", "Couldn't connect to update server. Check your internet connection."));
    }

    // An empty query is not sent, yet the server's answer is still awaited.
    if (!query.isEmpty()) {
        socket.write(query);
        socket.waitForBytesWritten(networkWait);
    }

    if (!readAnswer(end)) {
        offered.clear();
        return fail(translated("translation", "An error occured while comunicating update "
                                              "server. Check your internet connection."));
    }
    // One answer, one update per component: which of two would be the one installed?
    QSet<ComponentId> seen;
    // Duplicates are judged by update.id(), the key wasAskedFor() uses as well, and one duplicate
    // discards the whole offer.
    for (const Update &update : std::as_const(offered)) {
        if (seen.contains(update.id())) {
            offered.clear();
            return fail(
                translated("translation", "The update server offered the update %1 more than once.")
                    .arg(QString::fromUtf8(update.getName())));
        }
        seen << update.id();
    }
    return true;
}

bool UpdateCheck::wasAskedFor(const Update &update) const
{
    return asked.contains(update.id());
}

bool UpdateCheck::fail(const QString &message)
{
    error = message;
    return false;
}

QByteArray UpdateCheck::askMessengerForQuery() const
{
    QProcess messenger;
    // Standard error is merged in, and cutQuery picks the query out of whatever else was printed.
    messenger.setProcessChannelMode(QProcess::MergedChannels);
    messenger.start(applicationDir + QStringLiteral("/wiro"), {QStringLiteral("-updatequery")});
    // A messenger that cannot be started gives no output, hence an empty query.
    if (!messenger.waitForStarted(-1))
        return QByteArray();
    messenger.closeWriteChannel();
    if (!messenger.waitForFinished(messengerWait)) {
        // A hung messenger must not hang the updater: what it printed so far is used.
        messenger.kill();
        // Waiting after kill() lets the process end before its output is read.
        messenger.waitForFinished(-1);
    }
    return messenger.readAll();
}

bool UpdateCheck::readAnswer(const QDeadlineTimer &end)
{
    ServerAnswerReader reader;
    for (;;) {
        // Each wait is the smaller of networkWait and the time left: with 30000 ms allowed and
        // 12000 ms left, it waits 12000 ms.
        const int wait = static_cast<int>(qMin<qint64>(networkWait, end.remainingTime()));
        if (end.hasExpired() || (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(wait)))
            return false;
        switch (reader.addData(socket.readAll())) {
        case ServerAnswerReader::Status::NeedMoreData:
            break;
        case ServerAnswerReader::Status::Complete:
            // Only a complete answer fills offered; on every failure it stays as run() cleared it.
            offered = reader.updates();
            return true;
        case ServerAnswerReader::Status::Malformed:
        case ServerAnswerReader::Status::TooLarge:
            return false;
        }
    }
}
