#pragma once

#include "formats/Problem.h"

#include <QByteArray>
#include <QString>

// The publisher's side of signed updates: the key pair, and the seal of a package (its size,
// SHA-256 and the Ed25519 signature over the update's canonical message, and over its texts),
// written into the release description file beside the package, where the update server finds
// it. A failed operation leaves errorString() set.
class PackageSigner
{
public:
    static constexpr const char *secretKeyFileName = "update-key.secret";

    // Writes a new key pair into dir (created if need be): the secret key with mode 0600 and
    // the public key as the updater reads it. Never overwrites a key file.
    static Problem generateKeyPair(const QString &dir);

    // Reads the secret key; false when the file is missing, is no key, or may be read by other
    // users.
    bool loadSecretKey(const QString &path);
    const QString &errorString() const { return error; }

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
              const Texts *texts = nullptr);

    // Seals the archive for an update of this component, version and timestamp: sets project,
    // name, type, version, timestamp, package, size, sha256, signature and signature2 (over the
    // description, changelog and critical flag the file holds) in the release's description
    // file of the component (or, when there is none, a new one named after the archive:
    // core.release for core.zip), keeping its other keys. A delta package that updates
    // fromVersion has a description of its own, which also gets "from" (and "patches", the
    // format of the patches it carries); a new one starts as a copy of the full package's.
    bool sealRelease(const QString &archive, const QString &project, const QString &name,
                     const QString &type, const QString &version, unsigned int timestamp,
                     const QString &fromVersion = QString(),
                     const QString &patchFormat = QString());
    // What the last sealRelease wrote: the seal and the description file.
    const Seal &releaseSeal() const { return sealed; }
    const QString &descriptionFile() const { return descriptionPath; }

private:
    QByteArray sign(const QByteArray &message) const;
    bool fail(const QString &message);

    QByteArray secretKey;
    QString error;
    Seal sealed;
    QString descriptionPath;
};
