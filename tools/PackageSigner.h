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

    // What the user reads of an update, as the update server sends it.
    struct Texts
    {
        QString description;
        QString changelog;
        // The "critical" value as written; an update is critical when it is "true".
        QString critical;
    };
    // What the publisher vouches for about one package, and about its texts.
    struct Seal
    {
        qint64 size = 0;
        QByteArray sha256;
        QByteArray signature;          // Base64
        QByteArray signatureOfTheText; // Base64; empty without texts
    };
    // The seal of the archive for an update of this component, version and timestamp; with
    // texts, their signature too.
    bool seal(const QString &archive, const QString &project, const QString &name,
              const QString &type, const QString &version, unsigned int timestamp, Seal &result,
              QString &error, const Texts *texts = nullptr) const;

    // Seals the archive for an update of this component, version and timestamp: sets project,
    // name, type, version, timestamp, package, size, sha256, signature and signature2 (over the
    // description, changelog and critical flag the file holds) in the release's description
    // file of the component (or, when there is none, a new one named after the archive:
    // core.release for core.zip), keeping its other keys.
    bool sealRelease(const QString &archive, const QString &project, const QString &name,
                     const QString &type, const QString &version, unsigned int timestamp,
                     QString &error) const;

private:
    QByteArray sign(const QByteArray &message) const;

    QByteArray secretKey;
};
