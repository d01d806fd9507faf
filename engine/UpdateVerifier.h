#pragma once

#include "catalogue/Update.h"
#include "formats/Problem.h"
#include "formats/SignedMessage.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>
#include <memory>

// The publisher's trust anchor and what it vouches for. With a key, every update must carry the
// publisher's Ed25519 signature over its canonical message (see SignedMessage), and over the
// message of its texts too when the server sent that signature; its
// package must be exactly the signed bytes, and it must not be older than the update last
// installed for its component under the same key. Without a key nothing is checked, as for a
// publisher who signs nothing, unless an installation recorded that it trusted a key: then the
// key is missing, and every update is refused.
class UpdateVerifier
{
public:
    // An installation that updates of a type install into, whose state holds the records.
    struct Target
    {
        QString type;
        QString root;
    };

    // The compiled-in key, else the keys of the key file in applicationDir, and what the
    // targets' states (and the record that earlier versions kept at legacyRecordFile) hold.
    // A key file that cannot be read leaves the verifier active and refusing every update.
    static UpdateVerifier load(const QString &applicationDir, const QList<Target> &targets,
                               const QString &legacyRecordFile = QString());

    // Whether updates are checked at all.
    bool isActive() const { return active; }

    // Why this update must not be downloaded: none when it is signed by the publisher and not
    // older than the update last installed for its component.
    Problem refusal(const Update &update) const;
    // Why an update that the server offered must not be: the refusal above and, with a key,
    // an update of a component the installation did not ask for.
    Problem offerRefusal(const Update &update, bool askedFor) const;

    // Follows the bytes of one package as they arrive.
    class PackageCheck
    {
    public:
        // A negative size checks nothing.
        explicit PackageCheck(qint64 signedSize = -1, QByteArray signedSha256 = QByteArray());
        ~PackageCheck();
        PackageCheck(PackageCheck &&other) noexcept;
        PackageCheck &operator=(PackageCheck &&other) noexcept;

        // False as soon as more bytes arrived than were signed.
        bool add(const QByteArray &bytes);
        // Whether exactly the signed bytes arrived; ends the check.
        bool matches();

    private:
        qint64 expectedSize;
        QByteArray expectedSha256;
        qint64 received = 0;
        struct Digest;
        std::unique_ptr<Digest> digest;
    };
    // A check of the update's package against its seal; one that accepts anything when the
    // verifier is inactive.
    PackageCheck packageCheck(const Update &update) const;

    // Whether the installation records what it trusted and installed: only with a key, since
    // only signed timestamps count.
    bool recordsTimestamps() const { return active && keyProblem.isEmpty(); }
    // The entry of the record of installed updates for an update that passed refusal(): its
    // component, and the key that signed it.
    QString recordKey(const Update &update) const;
    // The record of the trusted keys for an installation into which these updates installed.
    QByteArray trustRecord(const QList<const Update *> &installed) const;

private:
    // The index of the key that signed the update's canonical message, or -1.
    int signingKey(const Update &update) const;

    bool active = false;
    QList<QByteArray> publicKeys;
    QString keyProblem;
    // Per type of update: why its installation's records cannot be used, whether its texts
    // must be signed, and the timestamps recorded for its components.
    QMap<QString, QString> recordProblems;
    QMap<QString, bool> signedTextsRequired;
    QMap<QString, unsigned int> installedTimestamps;
};
