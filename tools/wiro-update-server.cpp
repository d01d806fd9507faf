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
        "the HTTP port or from another web server (--base-url). Prints \"update-port N "
        "http-port M\" once it listens (M is \"off\" without an HTTP port)."));
    parser.addHelpOption();
    const QCommandLineOption release(
        QStringLiteral("release"), QStringLiteral("The release directory."), QStringLiteral("DIR"));
    const QCommandLineOption address(QStringLiteral("address"),
                                     QStringLiteral("Address to listen on (127.0.0.1)."),
                                     QStringLiteral("ADDRESS"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption updatePort(QStringLiteral("update-port"),
                                        QStringLiteral("Update port (0: any free one)."),
                                        QStringLiteral("PORT"), QStringLiteral("0"));
    const QCommandLineOption httpPort(
        QStringLiteral("http-port"),
        QStringLiteral("HTTP port for the packages (0: any free one; off: none, with --base-url)."),
        QStringLiteral("PORT"), QStringLiteral("0"));
    const QCommandLineOption baseUrl(
        QStringLiteral("base-url"),
        QStringLiteral("Links to packages are URL + the package's file name, for packages served "
                       "by another web server."),
        QStringLiteral("URL"));
    const QCommandLineOption publicHost(
        QStringLiteral("public-host"),
        QStringLiteral("Host name in links to the HTTP port (default: the address); needed with "
                       "--address 0.0.0.0 or :: unless --base-url is given."),
        QStringLiteral("HOST"));
    const QCommandLineOption rate(QStringLiteral("rate"),
                                  QStringLiteral("Send packages at most this many KiB/s."),
                                  QStringLiteral("KIB"), QStringLiteral("0"));
    const QCommandLineOption force(
        QStringLiteral("force"),
        QStringLiteral("Offer descriptions without a version or a package all the same (by "
                       "default they are left out, with a warning)."));
    parser.addOptions({release, address, updatePort, httpPort, baseUrl, publicHost, rate, force});
    parser.process(application);

    const QHostAddress host(parser.value(address));
    const bool servesHttp = parser.value(httpPort) != QStringLiteral("off");
    bool portsRead = true;
    const quint16 updatePortNumber = parser.value(updatePort).toUShort(&portsRead);
    bool httpPortRead = true;
    const quint16 httpPortNumber = servesHttp ? parser.value(httpPort).toUShort(&httpPortRead) : 0;
    if (!parser.isSet(release) || host.isNull() || !portsRead || !httpPortRead) {
        std::fprintf(stderr, "usage: wiro-update-server --release DIR [--address 127.0.0.1] "
                             "[--update-port N] [--http-port N|off] [--base-url URL] "
                             "[--public-host HOST] [--rate KIB]\n");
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
    server.setOfferIncompleteDescriptions(parser.isSet(force));
    if (parser.isSet(baseUrl))
        server.setBaseUrl(QUrl(parser.value(baseUrl), QUrl::StrictMode));
    server.setPublicHost(parser.value(publicHost));
    if (!server.listen(host, updatePortNumber,
                       servesHttp ? std::optional<quint16>(httpPortNumber) : std::nullopt)) {
        std::fprintf(stderr, "wiro-update-server: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    const QByteArray httpPortText =
        servesHttp ? QByteArray::number(server.httpPort()) : QByteArrayLiteral("off");
    std::printf("update-port %u http-port %s\n", server.updatePort(), httpPortText.constData());
    std::fflush(stdout);
    const int status = QCoreApplication::exec();
    std::fprintf(stderr, "wiro-update-server: stopped\n");
    return status;
}
