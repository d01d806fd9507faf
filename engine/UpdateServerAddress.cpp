/*
 * Turns the two override texts into an UpdateServerAddress, starting from the built-in host and
 * the default ports. Any text that cannot be read marks the address invalid and keeps a message
 * for errorString(), and fromEnvironment() also logs that message as a warning.
 */
#include "UpdateServerAddress.h"

#include <QDebug>
#include <QtGlobal>

namespace {

bool readPort(const QString &text, quint16 *port)
{
    bool isNumber = false;
    const uint value = text.toUInt(&isNumber, 10);
    // Zero, values above 65535 and non-digits are refused, and *port then keeps its earlier value.
    if (!isNumber || value == 0 || value > 65535)
        return false;
    *port = static_cast<quint16>(value);
    return true;
}

} // namespace

UpdateServerAddress UpdateServerAddress::fromEnvironment()
{
    UpdateServerAddress address = fromOverrides(qEnvironmentVariable("WIRO_UPDATE_SERVER"),
                                                qEnvironmentVariable("WIRO_UPDATE_HTTP_PORT"));
    if (!address.isValid())
        qWarning().noquote() << address.errorString();
    return address;
}

UpdateServerAddress UpdateServerAddress::fromOverrides(const QString &server,
                                                       const QString &httpPort)
{
    UpdateServerAddress address;
    address.serverHost = QStringLiteral(WIRO_UPDATE_SERVER_HOST);

    if (!server.isEmpty()) {
        QString host = server;
        QString port;
        bool portGiven = false;
        // "[::1]:8443" gives host "::1" and port 8443, and "[::1]" keeps port 443. "[::1]x" or a
        // missing "]" clears the host, so the check below fails.
        if (server.startsWith(u'[')) {
            // An IPv6 address in brackets, optionally followed by ":port".
            const qsizetype close = server.indexOf(u']');
            const QString rest = close < 0 ? QString() : server.mid(close + 1);
            host = close < 0 ? QString() : server.mid(1, close - 1);
            if (close < 0 || (!rest.isEmpty() && !rest.startsWith(u':')))
                host.clear();
            port = rest.mid(1);
            portGiven = !rest.isEmpty();
        } else if (const qsizetype colon = server.lastIndexOf(u':'); colon >= 0) {
            host = server.left(colon);
            port = server.mid(colon + 1);
            portGiven = true;
        }
        if (host.isEmpty() || (portGiven && !readPort(port, &address.serverPort))) {
            address.valid = false;
            address.error = QStringLiteral("WIRO_UPDATE_SERVER is not host[:port]: %1").arg(server);
        }
        address.serverHost = host;
    }

    // When both overrides fail, this message replaces the server's one.
    if (!httpPort.isEmpty() && !readPort(httpPort, &address.downloadPort)) {
        address.valid = false;
        address.error =
            QStringLiteral("WIRO_UPDATE_HTTP_PORT is not a port number: %1").arg(httpPort);
    }
    return address;
}
