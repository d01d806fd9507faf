#include "server/ReleaseQuery.h"
#include "server/ReleaseServer.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/PackageSandbox.h"
#include "tests/support/ProcessMemory.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <vector>

extern char **environ;

namespace {

QByteArray component(const QByteArray &name, const QByteArray &version)
{
    return "<component project='wiro' name='" + name + "' type='app' version='" + version + "' />";
}

QByteArray query(const QByteArray &components)
{
    return "<s><update>" + components + "</update></s>";
}

// "name: first child" per request of an answer, and "malformed" for an answer that is not XML.
QStringList summary(const QByteArray &answer)
{
    QStringList requests;
    QXmlStreamReader reader(answer);
    QString name;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (reader.name() == QStringLiteral("request"))
            name = reader.attributes().value(QStringLiteral("name")).toString();
        else if (!name.isEmpty()) {
            requests << name + QStringLiteral(": ") + reader.name().toString();
            name.clear();
        }
    }
    return reader.hasError() || !answer.contains("</answer>") ? QStringList{"malformed"} : requests;
}

// The real server program with its standard output read for its ports and its standard error
// on a pipe that the test reads only when it chooses to.
class ServerProcess
{
public:
    ServerProcess(const QStringList &arguments, const QByteArray &shellPrefix = {})
    {
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
        QByteArray command = shellPrefix + "exec '" WIRO_UPDATE_SERVER_BINARY "'";
        for (const QString &argument : arguments)
            command += " '" + argument.toUtf8() + "'";
        const char *argv[] = {"sh", "-c", command.constData(), nullptr};
        if (posix_spawn(&process, "/bin/sh", &actions, nullptr, const_cast<char **>(argv),
                        environ) != 0)
            process = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        ::close(errors[1]);
        standardOutput = output[0];
        const QList<QByteArray> words = firstLine().trimmed().split(' ');
        updatePort = words.value(1).toUShort();
    }

    ~ServerProcess()
    {
        if (process > 0 && !exited) {
            ::kill(process, SIGKILL);
            ::waitpid(process, nullptr, 0);
        }
        ::close(errors[0]);
        ::close(standardOutput);
    }

    // Whether the program ended within waitMs, with this exit status.
    bool endsWithin(int waitMs, int &status)
    {
        QElapsedTimer clock;
        clock.start();
        int waited = 0;
        while (::waitpid(process, &waited, WNOHANG) == 0) {
            if (clock.elapsed() > waitMs)
                return false;
            QTest::qSleep(20);
        }
        exited = true;
        status = WIFEXITED(waited) ? WEXITSTATUS(waited) : -1;
        return true;
    }

    // Bytes of standard error that wait unread.
    int unreadErrorBytes() const
    {
        int pending = 0;
        ::ioctl(errors[0], FIONREAD, &pending);
        return pending;
    }

    // Reads standard error until it holds the text or waitMs pass.
    QByteArray readErrorsUntil(const QByteArray &text, int waitMs)
    {
        ::fcntl(errors[0], F_SETFL, O_NONBLOCK);
        QElapsedTimer clock;
        clock.start();
        char buffer[64 * 1024];
        while (!errorText.contains(text) && clock.elapsed() < waitMs) {
            const ssize_t length = ::read(errors[0], buffer, sizeof buffer);
            if (length > 0)
                errorText.append(buffer, length);
            else
                QTest::qSleep(10);
        }
        return errorText;
    }

    pid_t process = -1;
    quint16 updatePort = 0;

private:
    // "update-port N http-port M", once the program listens.
    QByteArray firstLine() const
    {
        QByteArray line;
        char byte = 0;
        for (;;) {
            pollfd readable{standardOutput, POLLIN, 0};
            if (::poll(&readable, 1, 10000) <= 0 || ::read(standardOutput, &byte, 1) != 1 ||
                byte == '\n')
                return line;
            line += byte;
        }
    }

    int standardOutput = -1;
    int errors[2] = {-1, -1};
    bool exited = false;
    QByteArray errorText;
};

// The CPU time the process has used, in clock ticks.
qint64 cpuTicks(pid_t process)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(process));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();
}

} // namespace

// The release server facing clients that do not play along: queries built to cost memory or
// time, clients that never read, more clients than it may hold, a log that nobody drains.
class TestServerBounds : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir release;
    // An answer to a large query is large, as a client that does not read should find it.
    const QByteArray changelog = QByteArray(60 * 1024, 'c');
    const qint64 packageSize = 16 * 1024 * 1024;
    std::unique_ptr<ReleaseServer> server;

    bool startServer(const ServerLoop::Limits &limits)
    {
        server = std::make_unique<ReleaseServer>(release.path());
        server->setLimits(limits);
        return server->listen(QHostAddress::LocalHost, 0, 0);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(release.isValid());
        PackageSandbox::writeFile(release.filePath("core-2.0.zip"), QByteArray(packageSize, 'z'));
        PackageSandbox::writeFile(release.filePath("core.release"),
                                  "project=wiro\nname=core\ntype=app\nversion=2.0\n"
                                  "description=Wiro core\npackage=core-2.0.zip\nchangelog=" +
                                      changelog + '\n');
    }

    void cleanup() { server.reset(); }

    void hostileQueriesAreMalformed_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QStringList>("requests");
        QTest::newRow("the messenger's query")
            << query(component("core", "1.0")) << QStringList{"core: version"};
        // 45 KB that would expand to 60 MB.
        QTest::newRow("entity expansion")
            << "<s><!DOCTYPE update [<!ENTITY a \"" + QByteArray(4000, 'A') +
                   "\">]><update><component project='wiro' name='" +
                   QByteArray("&a;").repeated(15000) + "' type='app' version='1' /></update></s>"
            << QStringList{};
        QTest::newRow("declaration alone")
            << "<s><!DOCTYPE update><update>" + component("core", "1.0") + "</update></s>"
            << QStringList{};
        QTest::newRow("undeclared entity") << query(component("core&a;", "1.0")) << QStringList{};
        QTest::newRow("components beyond the limit")
            << query(component("core", "1.0").repeated(ReleaseQuery::mostComponents + 1))
            << QStringList{};
        QTest::newRow("attribute beyond the limit")
            << query(component(QByteArray(ReleaseQuery::longestAttribute + 1, 'n'), "1.0"))
            << QStringList{};
        // 20,970 components in 1 MiB: the server stops reading at its limit.
        QTest::newRow("query of 1 MiB")
            << query(component("core", "1.0").repeated(16500)) << QStringList{};
    }

    // Answered at once, as a query without requests, while the server's memory stays put.
    void hostileQueriesAreMalformed()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QStringList, requests);
        QVERIFY(startServer({}));
        const qint64 before = ProcessMemory::residentKiB();
        QVERIFY(ProcessMemory::resetPeak());
        const QByteArray answer = LoopbackClient::exchange(server->updatePort(), sent);
        QCOMPARE(summary(answer), requests);
        const qint64 growthKiB = ProcessMemory::peakResidentKiB() - before;
        QVERIFY2(growthKiB < 16 * 1024, qPrintable(QString::number(growthKiB) + " KiB more"));
    }

    // Answers that nobody reads stay in the shared memory of the release, however large, and
    // the others are served meanwhile.
    void clientsThatNeverReadLeaveMemoryAlone()
    {
        QVERIFY(startServer({}));
        const QByteArray large =
            query(component("core", "1.0").repeated(ReleaseQuery::mostComponents));
        const QByteArray largeAnswer = LoopbackClient::exchange(server->updatePort(), large);
        QCOMPARE(summary(largeAnswer).size(), ReleaseQuery::mostComponents);
        const qint64 before = ProcessMemory::residentKiB();

        std::vector<int> silent;
        for (int i = 0; i < 60; ++i) {
            silent.push_back(LoopbackClient::sendWithoutReading(server->updatePort(), large, 4096));
            QVERIFY(silent.back() >= 0);
        }
        QElapsedTimer clock;
        clock.start();
        const QByteArray answer =
            LoopbackClient::exchange(server->updatePort(), query(component("core", "2.0")));
        const qint64 waitedMs = clock.elapsed();
        QCOMPARE(summary(answer), QStringList{"core: latest"});
        QTest::qWait(200);
        const qint64 growthKiB = ProcessMemory::residentKiB() - before;
        qInfo("60 answers of %lld KiB unread: %lld KiB more; another client answered in %lld ms",
              qlonglong(largeAnswer.size() / 1024), growthKiB, waitedMs);
        QCOMPARE(server->connectionCount(), 60);
#ifdef __SANITIZE_ADDRESS__
        // AddressSanitizer keeps freed buffers in quarantine; a copy of each answer (900 MB)
        // would still show.
        constexpr qint64 boundKiB = 64 * 1024;
#else
        constexpr qint64 boundKiB = 8 * 1024;
#endif
        QVERIFY2(growthKiB < boundKiB, qPrintable(QString::number(growthKiB) + " KiB more"));

        for (int descriptor : silent)
            ::close(descriptor);
        QTRY_COMPARE(server->connectionCount(), 0);
    }

    // Sending stops for good when the client reads nothing for the time limit.
    void clientThatStopsReadingAPackageIsDropped()
    {
        ServerLoop::Limits limits;
        limits.sendMs = 1000;
        QVERIFY(startServer(limits));
        const int client = LoopbackClient::sendWithoutReading(
            server->httpPort(), "GET /core-2.0.zip HTTP/1.1\r\nHost: a\r\n\r\n", 4096);
        QVERIFY(client >= 0);
        QTRY_COMPARE(server->connectionCount(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(server->connectionCount(), 0, 10000);
        const QByteArray received = LoopbackClient::readToTheEnd(client);
        QVERIFY(received.startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY2(received.size() < packageSize, qPrintable(QString::number(received.size())));
    }

    // Beyond its cap the server takes no more connections; they wait in the backlog and are
    // served once others end.
    void connectionsBeyondTheCapWaitTheirTurn()
    {
        ServerLoop::Limits limits;
        limits.connections = 10;
        limits.readMs = 500;
        QVERIFY(startServer(limits));
        std::vector<int> idle;
        for (int i = 0; i < 20; ++i)
            idle.push_back(LoopbackClient::sendWithoutReading(server->updatePort(), {}, 0));
        QTRY_COMPARE(server->connectionCount(), 10);
        QTest::qWait(100);
        QCOMPARE(server->connectionCount(), 10);
        // The idle ones are answered as empty queries once their time is up, the waiting
        // ones in turn, and then this one.
        QCOMPARE(summary(LoopbackClient::exchange(server->updatePort(),
                                                  query(component("core", "2.0")), 10000)),
                 QStringList{"core: latest"});
        for (int descriptor : idle)
            QCOMPARE(summary(LoopbackClient::readToTheEnd(descriptor)), QStringList{});
    }

    // With few descriptors the program holds what it can and leaves the rest in the backlog,
    // without spinning on connections it cannot take.
    void fewDescriptorsDoNotSpin()
    {
        ServerProcess program({"--release", release.path()}, "ulimit -n 100; ");
        QVERIFY(program.updatePort > 0);
        std::vector<int> idle;
        for (int i = 0; i < 60; ++i)
            idle.push_back(LoopbackClient::sendWithoutReading(program.updatePort, {}, 0));
        QTest::qWait(200);
        const qint64 before = cpuTicks(program.process);
        QTest::qWait(1000);
        const qint64 used = cpuTicks(program.process) - before;
        QVERIFY2(used < sysconf(_SC_CLK_TCK) / 4, qPrintable(QString::number(used) + " ticks"));
        for (int descriptor : idle)
            ::close(descriptor);
        QCOMPARE(
            summary(LoopbackClient::exchange(program.updatePort, query(component("core", "2.0")))),
            QStringList{"core: latest"});
    }

    void standardErrorThatDoesNotDrain_data()
    {
        QTest::addColumn<bool>("drainedAgain");
        QTest::newRow("ended while blocked") << false;
        QTest::newRow("drained again") << true;
    }

    // A log nobody reads neither stops the answers nor the signal that ends the program; when
    // it drains again it says how many lines it dropped.
    void standardErrorThatDoesNotDrain()
    {
        QFETCH(bool, drainedAgain);
        ServerProcess program({"--release", release.path(), "--http-port", "off", "--base-url",
                               "http://cdn.example/wiro"});
        QVERIFY(program.updatePort > 0);
        const QByteArray asked = query(component("core", "2.0"));
        for (int i = 0; i < 5000; ++i)
            QCOMPARE(summary(LoopbackClient::exchange(program.updatePort, asked)),
                     QStringList{"core: latest"});
        // The log goes out in batches: the pipe, 64 KiB in pages that writes do not always
        // fill, is full a moment later.
        QTRY_VERIFY2(program.unreadErrorBytes() > 40000,
                     qPrintable(QString::number(program.unreadErrorBytes())));
        if (drainedAgain) {
            QVERIFY(program.readErrorsUntil("log lines dropped", 5000)
                        .contains("log lines dropped: standard error did not drain"));
        }
        QCOMPARE(::kill(program.process, SIGTERM), 0);
        if (drainedAgain)
            QVERIFY(program.readErrorsUntil("stopped", 5000).contains("stopped"));
        int status = -1;
        QVERIFY(program.endsWithin(10000, status));
        QCOMPARE(status, 0);
    }
};

QTEST_GUILESS_MAIN(TestServerBounds)
#include "tst_serverbounds.moc"
