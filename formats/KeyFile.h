#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The files of the publisher's Ed25519 keys: lines of Base64, each holding the 32 raw bytes of
// a key. The public key file beside the updater may hold several keys, each trusted; a secret
// key file holds one.
class KeyFile
{
public:
    static constexpr int keySize = 32;
    // The public key file beside the updater, used when no key is compiled in.
    static constexpr char publicKeyFileName[] = "update-key.pub";

    // The keys of the file; empty when it cannot be read, is larger than a key file can be,
    // holds no key or holds a line that is no key.
    static QList<QByteArray> read(const QString &path);
};
