// The update server under load, beside nginx serving the same answer bytes as a static file:
// a closed-loop load generator of its own (N connections, each asks, reads the answer to the
// end, and asks again on a new connection) against wiro-update-server and, when it is
// installed, nginx with one worker and keep-alive off. The servers run on core 0, the load
// generator on core 1. Prints queries per second, latency percentiles and the servers' CPU time
// per query, for 100 and 1,000 clients, with 4 and 40 description files, and with 4,500 idle
// connections held open.
//
// Run by hand from a Release build: build/release/bench/bench_updateserver [SECONDS]
#include "publisher/PackageSigner.h"
#include "publisher/ReleasePublisher.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

// The child processes inherit this process's environment through posix_spawnp.
extern char **environ;

namespace {

// Servers are started under taskset on core 0, while the load generator pins itself to core 1, so
// the load generator and the server under test never share a core.
constexpr int serverCore = 0;
constexpr int loadCore = 1;
// The first 500 ms of each run are neither timed nor counted in the rates; runLoad opens its
// window after them, and measure scales the queries to cover them.
constexpr int warmUpMs = 500;
// Number of silent connections held open during the third scenario that uses four descriptions.
constexpr int idleConnections = 4500;

// Uses the monotonic clock, so changes to the wall clock do not shift the stamps. For example, 2 s
// and 345,678,000 ns give 2,345,678 µs.
qint64 nowUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Replaces any old file with content in full. A file that cannot be opened is left as it was, and
// nothing reports it.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
}

// A process started pinned to the server's core, standard error into a file.
pid_t startPinned(const QStringList &command, const QString &errorFile, int *standardOutput)
{
    // When standardOutput is given, a pipe carries the child's standard output back. O_CLOEXEC
    // keeps both ends out of the child except where dup2 puts the write end on descriptor 1. If
    // the pipe cannot be made, the function returns -1 without spawning.
    int output[2] = {-1, -1};
    if (standardOutput && ::pipe2(output, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO,
                                     QFile::encodeName(errorFile).constData(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (standardOutput)
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // The command is prefixed with 'taskset -c 0', which posix_spawnp finds through PATH.
    QList<QByteArray> arguments{"taskset", "-c", QByteArray::number(serverCore)};
    for (const QString &word : command)
        arguments << word.toLocal8Bit();
    // argv points into the byte arrays of arguments, so those arrays must stay alive until
    // posix_spawnp returns.
    std::vector<char *> argv;
    for (QByteArray &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t process = -1;
    if (posix_spawnp(&process, "taskset", &actions, nullptr, argv.data(), environ) != 0)
        process = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its copy of the write end. Reads on the returned end then see end of file
    // once the child closes its output.
    if (standardOutput) {
        ::close(output[1]);
        *standardOutput = output[0];
    }
    return process;
}

void stop(pid_t process)
{
    // Sends SIGTERM and then waits in waitpid until the process exits. A pid of zero or less, as
    // for an nginx that was never started, does nothing.
    if (process <= 0)
        return;
    ::kill(process, SIGTERM);
    ::waitpid(process, nullptr, 0);
}

// CPU time in clock ticks of a process and of its children that still run (nginx's worker).
qint64 cpuTicks(pid_t process)
{
    qint64 ticks = 0;
    // Every /proc directory is scanned. Entries whose stat file cannot be opened, such as
    // directories that are not processes, are skipped.
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : processes) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The command name sits in parentheses and may contain spaces, so the fields are split
        // after the last ')'. After that split, fields[0] is the state, fields[1] the parent pid,
        // and fields[11] and fields[12] the user and system ticks (stat fields 14 and 15).
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // Counts the process itself and its direct children only; for nginx these are the master
        // and its single worker.
        if (entry.toInt() == process || fields.value(1).toInt() == process)
            ticks += fields.value(11).toLongLong() + fields.value(12).toLongLong();
    }
    return ticks;
}

// A blocking loopback connect used as a readiness probe. It returns true once something accepts on
// the port.
bool connects(quint16 port)
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(descriptor);
    return connected;
}

// Binding to port 0 lets the kernel pick an unused loopback port. The port is read back and the
// socket closed, so nginx can listen on it.
quint16 freePort()
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(descriptor);
    return ntohs(address.sin_port);
}

// Connections opened and left silent, as clients that connect and wait.
std::vector<int> openIdle(quint16 port, int count)
{
    // Keeps only the connections that succeed. measure compares the returned count with the number
    // asked for.
    std::vector<int> idle;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
        const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            idle.push_back(descriptor);
        else
            ::close(descriptor);
    }
    return idle;
}

// Results of one run. Every count and latency covers only the measured window.
struct Load
{
    // Counts only connections that began after the warm-up and finished before the end.
    qint64 answered = 0;
    qint64 failed = 0;
    double perSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    double maxMs = 0;
};

// Keeps this many clients asking in a closed loop for the given time after a warm-up; an
// answer counts once the server has closed the connection after at least expectedBytes.
Load runLoad(quint16 port, const QByteArray &request, qsizetype expectedBytes, int clients,
             int durationMs)
{
    // State of one client slot, reset for each new connection. startUs is taken before connect, so
    // the latency includes the handshake.
    struct Client
    {
        int descriptor = -1;
        bool sent = false;
        qint64 startUs = 0;
        qsizetype received = 0;
    };
    // A single epoll instance serves all clients. Each event carries its slot index in data.u64.
    const int poll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Client> all(static_cast<size_t>(clients));
    std::vector<int> latenciesUs;
    // Room for about a million latencies, so pushes during the run seldom reallocate.
    latenciesUs.reserve(1 << 20);
    Load load;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const qint64 startUs = nowUs();
    // Example: with a start at t, 500 ms of warm-up and a 3,000 ms duration, only connections that
    // begin at or after t+500 ms and finish by t+3,500 ms are counted.
    const qint64 measureFromUs = startUs + qint64(warmUpMs) * 1000;
    const qint64 endUs = measureFromUs + qint64(durationMs) * 1000;
    // Opens a non-blocking connection for the slot and waits for EPOLLOUT, which signals that
    // connect completed or failed. The return of connect is ignored, since a non-blocking connect
    // normally reports EINPROGRESS.
    auto begin = [&](size_t index) {
        Client &client = all[index];
        client = Client{};
        client.descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        client.startUs = nowUs();
        ::connect(client.descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address);
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.u64 = index;
        epoll_ctl(poll, EPOLL_CTL_ADD, client.descriptor, &event);
    };
    // Closes the slot's connection and records it if it lies wholly inside the window. Before
    // endUs it starts the next request on a fresh connection; after endUs it marks the slot -1,
    // which lets the main loop finish.
    auto end = [&](size_t index, bool answered) {
        Client &client = all[index];
        ::close(client.descriptor);
        const qint64 doneUs = nowUs();
        if (client.startUs >= measureFromUs && doneUs <= endUs) {
            if (answered) {
                ++load.answered;
                latenciesUs.push_back(int(doneUs - client.startUs));
            } else {
                ++load.failed;
            }
        }
        if (doneUs < endUs)
            begin(index);
        else
            client.descriptor = -1;
    };
    for (size_t i = 0; i < all.size(); ++i)
        begin(i);
    std::vector<epoll_event> events(1024);
    char buffer[64 * 1024];
    // Runs until every slot has ended after endUs. Requests still in flight at the end are waited
    // for but not counted.
    while (
        std::any_of(all.cbegin(), all.cend(), [](const Client &c) { return c.descriptor >= 0; })) {
        // The 100 ms timeout lets the loop recheck the exit condition when no events arrive.
        const int ready = epoll_wait(poll, events.data(), int(events.size()), 100);
        for (int i = 0; i < ready; ++i) {
            const size_t index = events[size_t(i)].data.u64;
            Client &client = all[index];
            // Skips an event whose slot has no descriptor left.
            if (client.descriptor < 0)
                continue;
            // Handles the first event after connect. SO_ERROR shows whether the connection
            // succeeded, and the whole request must leave in one send, otherwise the attempt
            // counts as failed. MSG_NOSIGNAL turns a write to a closed peer into an error instead
            // of SIGPIPE.
            if (!client.sent) {
                int error = 0;
                socklen_t length = sizeof error;
                getsockopt(client.descriptor, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0 || ::send(client.descriptor, request.constData(),
                                         size_t(request.size()), MSG_NOSIGNAL) != request.size()) {
                    end(index, false);
                    continue;
                }
                client.sent = true;
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.u64 = index;
                // From here on only readability is watched, for the answer.
                epoll_ctl(poll, EPOLL_CTL_MOD, client.descriptor, &event);
                continue;
            }
            // Drains the socket until EAGAIN. A recv that returns 0 means the server closed the
            // connection, which ends the answer.
            for (;;) {
                const ssize_t length = ::recv(client.descriptor, buffer, sizeof buffer, 0);
                if (length > 0) {
                    client.received += length;
                    continue;
                }
                if (length < 0 && errno == EAGAIN)
                    break;
                // Success needs an orderly close and at least expectedBytes. A reset or any other
                // error counts as a failure.
                end(index, length == 0 && client.received >= expectedBytes);
                break;
            }
        }
    }
    ::close(poll);
    std::sort(latenciesUs.begin(), latenciesUs.end());
    // Takes index floor(fraction × count), capped at the last element, and converts µs to ms. With
    // 200 latencies, p50 picks index 100 and p99 picks index 198.
    auto percentile = [&](double fraction) {
        return latenciesUs.empty()
                   ? 0.0
                   : latenciesUs[std::min(latenciesUs.size() - 1,
                                          size_t(fraction * double(latenciesUs.size())))] /
                         1000.0;
    };
    // The rate covers the measured window only; for example, 30,000 answers in 3,000 ms give
    // 10,000 per second.
    load.perSecond = double(load.answered) * 1000.0 / durationMs;
    load.p50Ms = percentile(0.5);
    load.p99Ms = percentile(0.99);
    load.maxMs = latenciesUs.empty() ? 0.0 : latenciesUs.back() / 1000.0;
    return load;
}

// One server under test: its pid for CPU accounting, its port, the request bytes it is sent, and
// the minimum answer length that counts.
struct Target
{
    const char *name;
    pid_t process;
    quint16 port;
    QByteArray request;
    qsizetype expectedBytes;
};

// The idle connections stay open through the whole run, so the server holds them while it serves
// the clients. CPU ticks are sampled just before and just after runLoad.
Load measure(const Target &target, int clients, int idle, int durationMs, double &cpuUsPerQuery)
{
    const std::vector<int> held = openIdle(target.port, idle);
    const qint64 ticksBefore = cpuTicks(target.process);
    const Load load =
        runLoad(target.port, target.request, target.expectedBytes, clients, durationMs);
    const qint64 ticks = cpuTicks(target.process) - ticksBefore;
    for (int descriptor : held)
        ::close(descriptor);
    // The warm-up counts in the CPU time, so does it in the queries.
    const double queries = double(load.answered) * (durationMs + warmUpMs) / durationMs;
    // Example: 30,000 answers in 3,000 ms scale to 35,000 queries. 100 ticks at 100 ticks per
    // second make 1 s, so the cost is about 28.6 µs per query.
    cpuUsPerQuery = queries > 0 ? double(ticks) * 1e6 / double(sysconf(_SC_CLK_TCK)) / queries : 0;
    if (int(held.size()) < idle)
        std::printf("  (only %zu idle connections could be opened)\n", held.size());
    return load;
}

// Sends one blocking request and reads until the server closes the connection. It returns an empty
// array when connect or send fails.
QByteArray answerOf(quint16 port, const QByteArray &request)
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray answer;
    if (::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::send(descriptor, request.constData(), size_t(request.size()), 0) == request.size()) {
        char buffer[4096];
        for (ssize_t length; (length = ::recv(descriptor, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, length);
    }
    ::close(descriptor);
    return answer;
}

// A release of four signed components, and of 36 more that the query does not ask for.
bool publishRelease(const QString &work, int descriptions)
{
    // Each description count gets its own staging directory.
    const QString staging = work + QStringLiteral("/staging-%1").arg(descriptions);
    QDir().mkpath(staging);
    PackageSigner signer;
    // The key pair is made once in work/keys and reused on later calls. A result from
    // generateKeyPair that tests true is treated as failure.
    if (!QFileInfo::exists(work + QStringLiteral("/keys/update-key.secret")) &&
        PackageSigner::generateKeyPair(work + QStringLiteral("/keys")))
        return false;
    if (!signer.loadSecretKey(work + QStringLiteral("/keys/update-key.secret")))
        return false;
    for (int i = 0; i < descriptions; ++i) {
        // The first four names match the components in main's query; the rest are named plugin4
        // upwards.
        const QString name = i < 4 ? QStringList{"core", "chat", "voice", "files"}.at(i)
                                   : QStringLiteral("plugin%1").arg(i);
        const QString archive = staging + u'/' + name + QStringLiteral("-2.0.zip");
        // Each archive holds 4,096 'p' bytes followed by the name, so no two archives are alike.
        writeFile(archive, QByteArray(4096, 'p') + name.toUtf8());
        writeFile(staging + u'/' + name + QStringLiteral("-2.0.release"),
                  "description=Wiro " + name.toUtf8() +
                      "\nchangelog=\"Faster start\\nFewer reconnects\"\ncritical=false\n");
        if (!signer.sealRelease(archive, QStringLiteral("wiro"), name,
                                i == 0 ? QStringLiteral("app") : QStringLiteral("plugin"),
                                QStringLiteral("2.0"), 1765500000))
            return false;
    }
    // Publishes the staging directory into work/root, which main then hands to the update server.
    ReleasePublisher publisher(work + QStringLiteral("/root"));
    return publisher.publish(staging);
}

// Prints one row whose columns match the heading printed in main.
void printRow(const char *scenario, const char *server, const Load &load, double cpuUs)
{
    std::printf("%-40s %-20s %9.0f %8.2f %8.2f %8.1f %10.1f %8lld\n", scenario, server,
                load.perSecond, load.p50Ms, load.p99Ms, load.maxMs, cpuUs,
                static_cast<long long>(load.failed));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // The first argument gives the duration in seconds, so '5' gives 5,000 ms; the default is
    // 3,000 ms.
    const int durationMs = argc > 1 ? QByteArray(argv[1]).toInt() * 1000 : 3000;
    cpu_set_t cores;
    CPU_ZERO(&cores);
    CPU_SET(loadCore, &cores);
    // Pins only this process. startPinned pins the servers separately.
    if (sched_setaffinity(0, sizeof cores, &cores) != 0)
        std::printf("the load generator could not be pinned to core %d\n", loadCore);

    QTemporaryDir work;
    // Searches PATH and also /usr/sbin. The result is empty when nginx is not installed, and then
    // no nginx rows are printed.
    const QString nginx =
        QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin")});
    // The query asks about the four components that publishRelease names first.
    const QByteArray query =
        "<s><update><component project='wiro' name='core' type='app' version='1.0' />"
        "<component project='wiro' name='chat' type='plugin' version='1.0' />"
        "<component project='wiro' name='voice' type='plugin' version='1.0' />"
        "<component project='wiro' name='files' type='plugin' version='1.0' /></update></s>";
    std::printf("%-40s %-20s %9s %8s %8s %8s %10s %8s\n", "scenario", "server", "queries/s",
                "p50 ms", "p99 ms", "max ms", "CPU us/q", "failed");

    // Keeps the answer size from the last pass for the closing summary line.
    qsizetype answerBytes = 0;
    for (const int descriptions : {4, 40}) {
        const QString root = work.filePath(QStringLiteral("root"));
        // The published root is wiped on each pass, so the 40-description release is not laid over
        // the 4-description one.
        QDir(root).removeRecursively();
        if (!publishRelease(work.path(), descriptions)) {
            std::fprintf(stderr, "cannot publish the release\n");
            return 1;
        }
        int output = -1;
        // Starts the server with its HTTP port off and the published root. Its standard output is
        // piped back so the announced port can be read.
        const pid_t server =
            startPinned({QCoreApplication::applicationDirPath() +
                             QStringLiteral("/../tools/wiro-update-server"),
                         QStringLiteral("--release"), root, QStringLiteral("--http-port"),
                         QStringLiteral("off"), QStringLiteral("--base-url"),
                         QStringLiteral("http://packages.wiro.im/wiro/")},
                        work.filePath(QStringLiteral("server.log")), &output);
        char line[128] = {};
        // Blocks until the server writes its first output. The second space-separated word is
        // taken as the port, so 'x 40123' gives 40123, and no output gives 0.
        const ssize_t length = ::read(output, line, sizeof line - 1);
        const quint16 serverPort =
            length > 0 ? QByteArray(line).split(' ').value(1).toUShort() : quint16(0);
        const QByteArray answer = answerOf(serverPort, query);
        answerBytes = answer.size();
        // A response without the closing answer tag ends the run with an error.
        if (serverPort == 0 || !answer.contains("</answer>")) {
            std::fprintf(stderr, "the update server did not answer\n");
            stop(server);
            return 1;
        }

        // nginx serves the same bytes as a static file, with one worker and keep-alive off.
        pid_t nginxProcess = -1;
        // A port is picked even when nginx is missing; it then goes unused.
        const quint16 nginxPort = freePort();
        const QByteArray httpRequest = "GET /answer HTTP/1.0\r\nHost: bench\r\n\r\n";
        if (!nginx.isEmpty()) {
            writeFile(work.filePath(QStringLiteral("answer")), answer);
            const QString prefix = work.path();
            // The configuration keeps nginx in the foreground, so the spawned pid stays the master
            // and stop can wait for it. It uses one worker, and keepalive_timeout 0 makes nginx
            // close each connection after the answer, which runLoad needs before it counts one.
            // Running as root adds 'user root'.
            writeFile(work.filePath(QStringLiteral("nginx.conf")),
                      (geteuid() == 0 ? QByteArray("user root;\n") : QByteArray()) +
                          "daemon off;\nworker_processes 1;\npid " + prefix.toUtf8() +
                          "/nginx.pid;\nerror_log " + prefix.toUtf8() +
                          "/nginx-error.log;\nevents { worker_connections 16384; }\n"
                          "http {\n  access_log " +
                          prefix.toUtf8() +
                          "/nginx-access.log;\n  keepalive_timeout 0;\n"
                          "  client_body_temp_path " +
                          prefix.toUtf8() +
                          "/body;\n"
                          "  server {\n    listen 127.0.0.1:" +
                          QByteArray::number(nginxPort) +
                          ";\n    location = /answer { default_type application/xml; alias " +
                          prefix.toUtf8() + "/answer; }\n  }\n}\n");
            nginxProcess = startPinned({nginx, QStringLiteral("-p"), prefix, QStringLiteral("-c"),
                                        work.filePath(QStringLiteral("nginx.conf"))},
                                       work.filePath(QStringLiteral("nginx.out")), nullptr);
            QElapsedTimer waited;
            waited.start();
            // Polls every 50 ms, for up to 5 s, until nginx accepts connections.
            while (!connects(nginxPort) && waited.elapsed() < 5000)
                ::usleep(50000);
        }
        const QByteArray nginxAnswer =
            nginxProcess > 0 ? answerOf(nginxPort, httpRequest) : QByteArray();
        // The HTTP response carries headers before the body, so a match at the end means the body
        // equals the update server's answer. The full response size, headers included, becomes
        // nginx's expected byte count.
        const bool nginxServes = nginxAnswer.endsWith(answer);
        if (nginxProcess > 0 && !nginxServes)
            std::printf("nginx did not serve the answer: %s\n", nginxAnswer.left(200).constData());

        // The update server comes first, so first already holds its rate when the nginx row prints
        // the ratio.
        const Target targets[] = {
            {"wiro-update-server", server, serverPort, query, answer.size()},
            {"nginx", nginxProcess, nginxPort, httpRequest, nginxAnswer.size()}};
        struct Scenario
        {
            int clients;
            int idle;
        };
        // The 1,000-client and idle-connection scenarios run only with four descriptions.
        const std::vector<Scenario> scenarios =
            descriptions == 4 ? std::vector<Scenario>{{100, 0}, {1000, 0}, {100, idleConnections}}
                              : std::vector<Scenario>{{100, 0}};
        for (const Scenario &scenario : scenarios) {
            const QByteArray label = QByteArray::number(scenario.clients) + " clients, " +
                                     QByteArray::number(descriptions) + " descriptions, " +
                                     QByteArray::number(scenario.idle) + " idle";
            double first = 0;
            for (const Target &target : targets) {
                // nginx is skipped when it is absent or did not serve the same bytes.
                if (target.process <= 0 || (target.process == nginxProcess && !nginxServes))
                    continue;
                double cpuUs = 0;
                const Load load =
                    measure(target, scenario.clients, scenario.idle, durationMs, cpuUs);
                printRow(label.constData(), target.name, load, cpuUs);
                // The ratio divides the update server's rate by nginx's; 20,000 against 10,000
                // queries per second prints 2.00.
                if (target.process == server)
                    first = load.perSecond;
                else if (load.perSecond > 0)
                    std::printf("%-40s %-20s %9.2f\n", "", "server / nginx",
                                first / load.perSecond);
            }
        }
        // Both servers are stopped before the next pass republishes the root, and the output pipe
        // is closed after them.
        stop(server);
        stop(nginxProcess);
        ::close(output);
    }
    std::printf("answer: %lld bytes to a query of %lld bytes\n",
                static_cast<long long>(answerBytes), static_cast<long long>(query.size()));
    return 0;
}
