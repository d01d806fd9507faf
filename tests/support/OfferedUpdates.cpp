/*
 * Sets up an installation with a fixed messenger output, points the environment's update server at
 * an answer built from request elements, and runs the real check through a WiroUpdaterEngine.
 * downloadAndInstall then drives the engine's asynchronous download inside a local event loop,
 * runs the installation after it, and times both.
 */
#include "OfferedUpdates.h"

#include "engine/WiroUpdaterEngine.h"

#include <QElapsedTimer>
#include <QEventLoop>

OfferedUpdates::OfferedUpdates(TestEnvironment &testEnvironment) : environment(testEnvironment)
{
    messenger.setMessengerOutput("<s><update></update></s>");
}

std::unique_ptr<WiroUpdaterEngine> OfferedUpdates::engine(const QByteArray &requests)
{
    // Set before checkUpdates, so the check meets this offer.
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

bool OfferedUpdates::downloadAndInstall(WiroUpdaterEngine &engine, RunTimes &times,
                                        QString &problem)
{
    QEventLoop loop;
    bool downloaded = false;
    // downloadFinished and error both quit the loop; downloaded tells which arrived, and after an
    // error problem holds its text and false is returned.
    QObject::connect(&engine, &WiroUpdaterEngine::downloadFinished, &loop, [&] {
        downloaded = true;
        loop.quit();
    });
    QObject::connect(&engine, &WiroUpdaterEngine::error, &loop, [&](const QString &text) {
        problem = text;
        loop.quit();
    });
    // One timer covers both steps: downloadMs is read once the loop ends and wholeMs after
    // installation, so wholeMs includes the download.
    QElapsedTimer timer;
    timer.start();
    engine.beginDownload();
    loop.exec();
    times.downloadMs = timer.elapsed();
    if (!downloaded)
        return false;
    // Any outcome other than Installed counts as failure, with the engine's install failure
    // message as the problem.
    if (engine.installUpdates() != InstallationRun::Outcome::Installed) {
        problem = engine.installFailure().message;
        return false;
    }
    times.wholeMs = timer.elapsed();
    return true;
}
