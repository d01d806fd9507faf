/*
 * Checks how UpdateServerAddress turns an update-server override and an HTTP-port override into a
 * host, a port that defaults to 443 and a download port that defaults to 80. overrides_data and
 * overrides run the parsing cases as a table, and readsTheEnvironment checks that the same
 * overrides are also read from environment variables.
 */
#include "engine/UpdateServerAddress.h"
#include "tests/support/TestEnvironment.h"

#include <QTest>

class TestUpdateServerAddress : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives the two override strings and the expected result. host, port and downloadPort
    // are compared only when the row is valid, so their values in invalid rows are never checked.
    void overrides_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("httpPort");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("downloadPort");
        // The built-in host comes from a build-time macro, so the rows without an override stay
        // right whatever host the build sets.
        const QString builtIn = QStringLiteral(WIRO_UPDATE_SERVER_HOST);
        QTest::newRow("built in") << QString() << QString() << true << builtIn << 443 << 80;
        QTest::newRow("host only")
            << "staging.example" << QString() << true << "staging.example" << 443 << 80;
        QTest::newRow("host and port") << "127.0.0.1:8443"
                                       << "8080" << true << "127.0.0.1" << 8443 << 8080;
        // Brackets keep the colons of an IPv6 literal from being read as the port separator:
        // "[::1]:9000" gives host "::1" and port 9000, and "[::1]" keeps port 443.
        QTest::newRow("IPv6 in brackets")
            << "[::1]:9000" << QString() << true << "::1" << 9000 << 80;
        QTest::newRow("IPv6 without port") << "[::1]" << QString() << true << "::1" << 443 << 80;
        QTest::newRow("port not a number")
            << "host:https" << QString() << false << "host" << 443 << 80;
        QTest::newRow("empty port") << "host:" << QString() << false << "host" << 443 << 80;
        // 70000 is above 65535, the largest value the quint16 port can hold, so the address is
        // invalid.
        QTest::newRow("port out of range")
            << "host:70000" << QString() << false << "host" << 443 << 80;
        QTest::newRow("no host") << ":8443" << QString() << false << "" << 8443 << 80;
        QTest::newRow("unclosed bracket") << "[::1:80" << QString() << false << "" << 443 << 80;
        // The HTTP port override is checked on its own. With no server override and a valid
        // built-in host, the address still fails when that port is not a number or is zero.
        QTest::newRow("HTTP port not a number")
            << QString() << "eighty" << false << builtIn << 443 << 80;
        QTest::newRow("HTTP port zero") << QString() << "0" << false << builtIn << 443 << 80;
    }

    void overrides()
    {
        QFETCH(QString, server);
        QFETCH(QString, httpPort);
        QFETCH(bool, valid);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(int, downloadPort);
        const UpdateServerAddress address = UpdateServerAddress::fromOverrides(server, httpPort);
        QCOMPARE(address.isValid(), valid);
        // Validity and an empty error string go together: a valid address has no error text, and
        // an invalid one always has some.
        QCOMPARE(address.errorString().isEmpty(), valid);
        if (!valid)
            return;
        QCOMPARE(address.host(), host);
        // The quint16 ports are converted to int to match the int columns that QCOMPARE compares
        // them with.
        QCOMPARE(int(address.port()), port);
        QCOMPARE(int(address.httpPort()), downloadPort);
    }

    void readsTheEnvironment()
    {
        TestEnvironment environment;
        environment.set("WIRO_UPDATE_SERVER", "localhost:1234");
        environment.set("WIRO_UPDATE_HTTP_PORT", "8081");
        // Both variables set above are read, with the same "host:port" parsing that the "host and
        // port" row checks.
        const UpdateServerAddress address = UpdateServerAddress::fromEnvironment();
        QCOMPARE(address.host(), QStringLiteral("localhost"));
        QCOMPARE(address.port(), quint16(1234));
        QCOMPARE(address.httpPort(), quint16(8081));
    }
};

QTEST_GUILESS_MAIN(TestUpdateServerAddress)
#include "tst_updateserveraddress.moc"
