#include "OfferedUpdates.h"

#include "engine/WiroUpdaterEngine.h"

OfferedUpdates::OfferedUpdates(quint16 httpPort) : packagePort(httpPort)
{
    messenger.setMessengerOutput("<s><update></update></s>");
}

std::unique_ptr<WiroUpdaterEngine> OfferedUpdates::engine(const QByteArray &requests)
{
    server.setAnswer(ScriptedUpdateServer::answerDocument(requests));
    qputenv("WIRO_UPDATE_SERVER", server.address());
    qputenv("WIRO_UPDATE_HTTP_PORT", QByteArray::number(packagePort));
    auto engine = std::make_unique<WiroUpdaterEngine>();
    engine->setApplicationDir(messenger.path());
    if (!engine->checkUpdates())
        return nullptr;
    return engine;
}

QByteArray OfferedUpdates::request(const QByteArray &name, const QByteArray &link,
                                   const QByteArray &type)
{
    return "<request project='wiro' name='" + name + "' type='" + type +
           "'><version>2</version><link>" + link + "</link></request>";
}
