// Times the update check against a loopback server that sends a 12 MiB answer in 4 KiB pieces.
#include "engine/WiroUpdaterEngine.h"
#include "tests/support/ScriptedUpdateServer.h"
#include "tests/support/TestInstallation.h"

#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    // Must be set before QApplication is built, so that no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    QByteArray requests;
    const QByteArray changelog(4000, 'c');
    // Each request carries a 4,000-byte changelog and comes to a little over 4 KiB. Requests are
    // added while the total stays below 12 MiB minus 4,200 bytes, about three thousand of them.
    for (int i = 0; requests.size() < 12 * 1024 * 1024 - 4200; ++i)
        requests += "<request project='wiro' name='c" + QByteArray::number(i) +
                    "' type='app'><version>2</version><link>http://h/c.zip</link><changelog>" +
                    changelog + "</changelog></request>";
    const QByteArray answer = ScriptedUpdateServer::answerDocument(requests);

    ScriptedUpdateServer server;
    ScriptedUpdateServer::Reply reply;
    // The answer is cut into 4,096-byte pieces; the last one may be shorter.
    for (qsizetype at = 0; at < answer.size(); at += 4096)
        reply.pieces << answer.mid(at, 4096);
    server.setReply(reply);

    TestInstallation installation;
    // The installation's messenger reports no installed components.
    installation.setMessengerOutput("<s><update></update></s>");
    // Set before the engine is built, so the check goes to the scripted server.
    qputenv("WIRO_UPDATE_SERVER", server.address());

    WiroUpdaterEngine engine;
    engine.setApplicationDir(installation.path());
    QElapsedTimer timer;
    timer.start();
    // Only the check itself is timed, from the request to the parsed answer.
    const bool checked = engine.checkUpdates();
    const qint64 elapsed = timer.elapsed();
    std::printf("answer %.1f MiB in %lld pieces of 4 KiB: %s, %lld updates, %lld ms\n",
                answer.size() / 1048576.0, static_cast<long long>(reply.pieces.size()),
                checked ? "read" : "FAILED", static_cast<long long>(engine.getUpdates().size()),
                static_cast<long long>(elapsed));
    // The exit status is 0 when the check succeeded and 1 when it failed.
    return checked ? 0 : 1;
}
