// wiro-update-server: a reference update server that serves one release directory.
#include "tools/ReleaseServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace {

int signalPipe[2];

void forwardSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Serves a release directory to Wiro updaters: queries on the update port, packages on "
        "the HTTP port. Prints \"update-port N http-port M\" once it listens."));
    parser.addHelpOption();
    const QCommandLineOption release(
        QStringLiteral("release"), QStringLiteral("The release directory."), QStringLiteral("DIR"));
    const QCommandLineOption address(QStringLiteral("address"),
                                     QStringLiteral("Address to listen on (127.0.0.1)."),
                                     QStringLiteral("ADDRESS"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption updatePort(QStringLiteral("update-port"),
                                        QStringLiteral("Update port (0: any free one)."),
                                        QStringLiteral("PORT"), QStringLiteral("0"));
    const QCommandLineOption httpPort(QStringLiteral("http-port"),
                                      QStringLiteral("HTTP port (0: any free one)."),
                                      QStringLiteral("PORT"), QStringLiteral("0"));
    const QCommandLineOption rate(QStringLiteral("rate"),
                                  QStringLiteral("Send packages at most this many KiB/s."),
                                  QStringLiteral("KIB"), QStringLiteral("0"));
    parser.addOptions({release, address, updatePort, httpPort, rate});
    parser.process(application);

    const QHostAddress host(parser.value(address));
    if (!parser.isSet(release) || host.isNull()) {
        std::fprintf(stderr, "usage: wiro-update-server --release DIR [--address 127.0.0.1] "
                             "[--update-port N] [--http-port N] [--rate KIB]\n");
        return 2;
    }

    // Signals end the event loop through a pipe: nothing else is safe inside a handler.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return 1;
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &application, &QCoreApplication::quit);
    std::signal(SIGINT, forwardSignal);
    std::signal(SIGTERM, forwardSignal);

    ReleaseServer server(parser.value(release));
    server.setRate(parser.value(rate).toLongLong() * 1024);
    if (!server.listen(host, parser.value(updatePort).toUShort(),
                       parser.value(httpPort).toUShort())) {
        std::fprintf(stderr, "wiro-update-server: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    std::printf("update-port %u http-port %u\n", server.updatePort(), server.httpPort());
    std::fflush(stdout);
    const int status = QCoreApplication::exec();
    std::fprintf(stderr, "wiro-update-server: stopped\n");
    return status;
}
