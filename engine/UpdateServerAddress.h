#pragma once

#include <QString>

// Where the updater finds the update server and the package downloads. The built-in values can
// be replaced at run time, to point an installation at a staging or test server:
//   WIRO_UPDATE_SERVER="host[:port]"  the update server (the port defaults to 443)
//   WIRO_UPDATE_HTTP_PORT="port"      the HTTP port of the package downloads (default 80)
class UpdateServerAddress
{
public:
    static constexpr quint16 defaultServerPort = 443;
    static constexpr quint16 defaultHttpPort = 80;
    // How long the update check and a download wait for a silent server, in milliseconds.
    static constexpr int defaultNetworkWait = 30000;

    // The built-in address with the environment's overrides applied. An override that cannot be
    // read is reported on standard error and leaves the address invalid, so that the updater
    // talks to no server rather than to one it was not pointed at.
    static UpdateServerAddress fromEnvironment();
    // Reads the two override texts; an empty text keeps the built-in value.
    static UpdateServerAddress fromOverrides(const QString &server, const QString &httpPort);

    bool isValid() const { return valid; }
    const QString &host() const { return serverHost; }
    quint16 port() const { return serverPort; }
    quint16 httpPort() const { return downloadPort; }
    // Why the address is invalid; empty while it is valid.
    const QString &errorString() const { return error; }

private:
    bool valid = true;
    QString serverHost;
    quint16 serverPort = defaultServerPort;
    quint16 downloadPort = defaultHttpPort;
    QString error;
};
