#pragma once

#include <QByteArray>
#include <QString>

// The publisher's side of signed updates: the key pair, and the seal of a package (its size,
// SHA-256 and the Ed25519 signature over the update's canonical message), written into the
// release description file beside the package, where the update server finds it.
class PackageSigner
{
public:
    static constexpr const char *secretKeyFileName = "update-key.secret";

    // Writes a new key pair into dir (created if need be): the secret key with mode 0600 and
    // the public key as the updater reads it. Never overwrites a key file.
    static bool generateKeyPair(const QString &dir, QString &error);

    // Reads the secret key; false with error set when the file is missing, is no key, or may
    // be read by other users.
    bool loadSecretKey(const QString &path, QString &error);

    // What the publisher vouches for about one package.
    struct Seal
    {
        qint64 size = 0;
        QByteArray sha256;
        QByteArray signature; // Base64
    };
    // The seal of the archive for an update of this component, version and timestamp.
    bool seal(const QString &archive, const QString &project, const QString &name,
              const QString &type, const QString &version, unsigned int timestamp, Seal &result,
              QString &error) const;

    // Seals the archive for an update of this component, version and timestamp: sets project,
    // name, type, version, timestamp, package, size, sha256 and signature in the release's
    // description file of the component (or, when there is none, a new one named after the
    // archive: core.release for core.zip), keeping its other keys.
    bool sealRelease(const QString &archive, const QString &project, const QString &name,
                     const QString &type, const QString &version, unsigned int timestamp,
                     QString &error) const;

private:
    QByteArray secretKey;
};
