#include "OfferedUpdates.h"

#include "engine/WiroUpdaterEngine.h"

OfferedUpdates::OfferedUpdates(TestEnvironment &testEnvironment) : environment(testEnvironment)
{
    messenger.setMessengerOutput("<s><update></update></s>");
}

std::unique_ptr<WiroUpdaterEngine> OfferedUpdates::engine(const QByteArray &requests)
{
    environment.server().setAnswer(ScriptedUpdateServer::answerDocument(requests));
    auto engine = std::make_unique<WiroUpdaterEngine>();
    engine->setApplicationDir(messenger.path());
    engine->setUserLocations(environment.locations());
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
