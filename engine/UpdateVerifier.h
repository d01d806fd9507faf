#pragma once

#include "catalogue/Problem.h"
#include "catalogue/Update.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVector>

#include <cstdint>
#include <memory>

// The publisher's trust anchor and what it vouches for. With a key, every update must carry the
// publisher's Ed25519 signature over its canonical message (see signedMessage), its package must
// be exactly the signed bytes, and it must not be older than the update last installed for its
// component. Without a key nothing is checked, as for a publisher who signs nothing.
class UpdateVerifier
{
public:
    // The key file beside the program, used when no key is compiled in.
    static constexpr const char *keyFileName = "update-key.pub";
    // The version tag at the head of every signed message.
    static constexpr const char *messageFormat = "wiro-update-signature-v1";

    // The compiled-in key, else the key file in applicationDir; inactive when there is neither.
    // A key that cannot be read leaves the verifier active and refusing every update. The
    // timestamps of installed updates are read from the records of the installations the
    // updates install into (see UpdateRecord).
    static UpdateVerifier load(const QString &applicationDir, const QStringList &recordFiles);

    bool isActive() const { return active; }

    // Why this update must not be downloaded: none when it is signed by the publisher and not
    // older than the update last installed for its component.
    Problem refusal(const Update &update) const;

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

    // Whether the timestamps of the updates installed are to be recorded, for the rollback
    // protection: only with a key, since only signed timestamps count.
    bool recordsTimestamps() const { return active && keyProblem.isEmpty(); }

    // The canonical message that the publisher signs for an update; empty when a value holds a
    // line break, which would make the message ambiguous.
    static QByteArray signedMessage(const std::string &project, const std::string &name,
                                    const std::string &type, const std::string &version,
                                    unsigned int timestamp, std::uint64_t size,
                                    const QByteArray &sha256Hex);
    // A key of the key files: one line of Base64 holding the 32 raw bytes of an Ed25519 key.
    static QByteArray readKeyFile(const QString &path);

private:
    bool active = false;
    QByteArray publicKey;
    QString keyProblem;
    QMap<QString, unsigned int> installedTimestamps;
};
