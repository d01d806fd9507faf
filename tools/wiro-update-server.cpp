// wiro-update-server: a reference update server that serves one release root.
#include "server/ReleaseQuery.h"
#include "server/ReleaseServer.h"
#include "server/ServerLog.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <pthread.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>

namespace {

// Every connection holds a descriptor; the soft limit (1,024 by default) is raised as far as
// the hard one allows.
void raiseDescriptorLimit()
{
    // The zeroed rlimit is changed only when getrlimit succeeds and the soft limit is below the
    // hard one. The result of setrlimit is not checked, so on failure the server keeps running
    // with the old limit.
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 &&
        descriptors.rlim_cur < descriptors.rlim_max) {
        descriptors.rlim_cur = descriptors.rlim_max;
        setrlimit(RLIMIT_NOFILE, &descriptors);
    }
}

// The limits paragraph of the help text is built from the same constants the server's classes use.
// Byte limits are shown in KiB by integer division: a limit of 65,536 bytes would print as 64, and
// any remainder below 1,024 is dropped.
QString limitsText()
{
    // These are the built-in defaults, not the values given on the command line, so the help shows
    // what a server started without options uses.
    const ServerLoop::Limits defaults;
    return QStringLiteral(
               "Limits: a query of at most %1 KiB, %2 components and %3 characters per "
               "attribute (a query with a document type declaration or an entity reference, or "
               "beyond these, is answered as malformed); an HTTP request head of at most %4 KiB; "
               "%5 s for a request to arrive; a client that reads nothing of its answer or "
               "package for the send timeout is dropped; at most --max-connections connections "
               "at once (fewer when the descriptors do not allow them), the others wait in a "
               "listen backlog of %6; the log on standard error never holds the server up: when "
               "it does not drain, lines beyond %7 KiB are dropped and counted.")
        .arg(ReleaseQuery::longestQuery / 1024)
        .arg(ReleaseQuery::mostComponents)
        .arg(ReleaseQuery::longestAttribute)
        .arg(ReleaseServer::longestRequestHead / 1024)
        .arg(defaults.readMs / 1000)
        .arg(ServerLoop::listenBacklog)
        .arg(ServerLog::queuedBytesLimit / 1024);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // The defaults give the help texts and default values of --max-connections and --send-timeout,
    // so an option left out yields the same value that Limits starts with.
    const ServerLoop::Limits defaults;
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Serves a release root to Wiro updaters: queries on the update port, "
                       "packages on the HTTP port or from another web server (--base-url). The "
                       "release is the one that \"current\" names in the root (wiro-publish "
                       "switches it), or else the descriptions in the root itself; a new one is "
                       "served from the next query on. Prints \"update-port N http-port M\" once "
                       "it listens (M is \"off\" without an HTTP port).\n\n") +
        limitsText());
    parser.addHelpOption();
    const QCommandLineOption release(
        QStringLiteral("release"),
        QStringLiteral("The release root: the packages, and \"current\" or the descriptions."),
        QStringLiteral("DIR"));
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
    const QCommandLineOption maxConnections(
        QStringLiteral("max-connections"),
        QStringLiteral("Connections held at once (%1).").arg(defaults.connections),
        QStringLiteral("N"), QString::number(defaults.connections));
    const QCommandLineOption sendTimeout(
        QStringLiteral("send-timeout"),
        QStringLiteral("Seconds a client may read nothing of its answer or package before it is "
                       "dropped (%1).")
            .arg(defaults.sendMs / 1000),
        QStringLiteral("S"), QString::number(defaults.sendMs / 1000));
    parser.addOptions({release, address, updatePort, httpPort, baseUrl, publicHost, rate, force,
                       maxConnections, sendTimeout});
    parser.process(application);

    // QHostAddress parses only literal addresses, so a host name or a typo gives a null address,
    // which is rejected below as a usage error.
    const QHostAddress host(parser.value(address));
    // Only the literal text "off" turns the HTTP port off. Any other text must parse as a port
    // number.
    const bool servesHttp = parser.value(httpPort) != QStringLiteral("off");
    bool portsRead = true;
    // toUShort fails on anything that is not a number from 0 to 65,535: "70000" or "abc" leaves
    // portsRead false.
    const quint16 updatePortNumber = parser.value(updatePort).toUShort(&portsRead);
    bool httpPortRead = true;
    // With HTTP off, the port text is never parsed, so httpPortRead stays true and cannot reject
    // "off".
    const quint16 httpPortNumber = servesHttp ? parser.value(httpPort).toUShort(&httpPortRead) : 0;
    bool limitsRead = true;
    ServerLoop::Limits limits;
    limits.connections = parser.value(maxConnections).toInt(&limitsRead);
    bool timeoutRead = true;
    // The option is given in seconds and kept in milliseconds. "0" gives 0 and a text that does
    // not parse also gives 0, and both are rejected below by the 1,000 ms minimum or timeoutRead.
    limits.sendMs = parser.value(sendTimeout).toInt(&timeoutRead) * 1000;
    // Every parse result and range is checked together, so a bad option gives only the usage line
    // and exit status 2 before any signal, limit or socket is changed.
    if (!parser.isSet(release) || host.isNull() || !portsRead || !httpPortRead || !limitsRead ||
        !timeoutRead || limits.connections < 1 || limits.sendMs < 1000) {
        std::fprintf(stderr, "usage: wiro-update-server --release DIR [--address 127.0.0.1] "
                             "[--update-port N] [--http-port N|off] [--base-url URL] "
                             "[--public-host HOST] [--rate KIB] [--max-connections N] "
                             "[--send-timeout S]\n");
        return 2;
    }

    // The signals that end the server are taken by this thread alone, with sigwait: every
    // thread started from here on inherits the mask.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
    // Writing to a client that has closed its end then fails with an error on that socket instead
    // of ending the whole process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    ReleaseServer server(parser.value(release));
    // --rate is given in KiB/s and passed on in bytes per second, so 100 becomes 102,400. Text
    // that does not parse becomes 0, the same as the default.
    server.setRate(parser.value(rate).toLongLong() * 1024);
    server.setOfferIncompleteDescriptions(parser.isSet(force));
    server.setLimits(limits);
    if (parser.isSet(baseUrl))
        server.setBaseUrl(QUrl(parser.value(baseUrl), QUrl::StrictMode));
    // When --public-host is not given this is an empty string, and the server receives it all the
    // same.
    server.setPublicHost(parser.value(publicHost));
    // std::nullopt tells the server to open no HTTP port. Otherwise 0 asks for any free port.
    if (!server.listen(host, updatePortNumber,
                       servesHttp ? std::optional<quint16>(httpPortNumber) : std::nullopt)) {
        // The listen error goes through the server log rather than straight to stderr, and the log
        // is flushed before the exit so that the queued line is not lost.
        ServerLog::instance().write(server.errorString().toUtf8());
        ServerLog::instance().flush(1000);
        return 1;
    }
    // httpPort() and updatePort() report the ports actually bound, so with port 0 the printed
    // numbers are the free ports that were chosen.
    const QByteArray httpPortText =
        servesHttp ? QByteArray::number(server.httpPort()) : QByteArrayLiteral("off");
    std::printf("update-port %u http-port %s\n", server.updatePort(), httpPortText.constData());
    // Standard output to a pipe is fully buffered. The flush lets a process waiting for this line
    // see it at once instead of when the server exits.
    std::fflush(stdout);
    int received = 0;
    // The main thread does nothing else until SIGINT or SIGTERM arrives. QApplication::exec is
    // never called; the blocked mask set above is what lets sigwait take these signals instead of
    // their default action.
    sigwait(&endSignals, &received);
    // The server is closed before "stopped" is logged, and the log is flushed last so that the
    // line reaches standard error before the exit with status 0.
    server.close();
    ServerLog::instance().write("stopped");
    ServerLog::instance().flush(1000);
    return 0;
}
