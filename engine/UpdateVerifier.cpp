/*
 * Builds a verifier from the publisher's keys and each installation's trust and update records,
 * then judges offered updates and downloaded packages against them. load() gathers the keys, the
 * record problems per type, the per-type demand for signed texts and the newest timestamp per
 * record entry. refusal() walks these in a fixed order, and the first problem wins. PackageCheck
 * counts the arriving bytes and hashes them on a worker thread, so matches() can compare size and
 * SHA-256 with the seal at the end.
 */
#include "UpdateVerifier.h"

#include "catalogue/translated.h"
#include "formats/KeyFile.h"
#include "formats/Sha256.h"
#include "package/InstallationState.h"
#include "package/TrustRecord.h"
#include "package/UpdateRecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

QString widened(const std::string &bytes)
{
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString componentKey(const Update &update)
{
    return update.id().key();
}

constexpr int publicKeySize = 32;
constexpr int signatureSize = 64;
constexpr int sha256Size = 32;

bool isDecimal(const std::string &text)
{
    // Digits only, one to 19 of them, which keeps the value within what std::stoull in
    // sealedPackage can hold.
    return !text.empty() && text.size() <= 19 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool verifies(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature)
{
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(publicKey.constData()),
        static_cast<size_t>(publicKey.size()));
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // Ed25519 signs the message whole, hence the null digest and the one-shot EVP_DigestVerify;
    // any failed step makes the result false.
    const bool valid =
        key && context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestVerify(context, reinterpret_cast<const unsigned char *>(signature.constData()),
                         static_cast<size_t>(signature.size()),
                         reinterpret_cast<const unsigned char *>(message.constData()),
                         static_cast<size_t>(message.size())) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return valid;
}

// Names a key in the record of installed updates: timestamps count per key, so that a key
// that replaces one whose timestamps went wrong starts afresh.
QString keyIdentity(const QByteArray &publicKey)
{
    return QString::fromLatin1(Sha256::hexOf(publicKey).left(16));
}

QByteArray decodedSignature(const std::string &text)
{
    const QByteArray signature = QByteArray::fromBase64(QByteArray::fromStdString(text),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // Decoding aborts on any invalid Base64, and anything but 64 decoded bytes comes back empty,
    // which callers treat as no signature.
    return signature.size() == signatureSize ? signature : QByteArray();
}

} // namespace

UpdateVerifier UpdateVerifier::load(const QString &applicationDir, const QList<Target> &targets,
                                    const QString &legacyRecordFile)
{
    UpdateVerifier verifier;
    QString source;
#ifdef WIRO_UPDATE_PUBLIC_KEY
    verifier.active = true;
    verifier.publicKeys = {QByteArray::fromBase64(QByteArrayLiteral(WIRO_UPDATE_PUBLIC_KEY))};
    source = QStringLiteral("(built in)");
#else
    source = QDir(applicationDir).filePath(QString::fromLatin1(KeyFile::publicKeyFileName));
    // A symlink counts even when it points nowhere, so a broken link to the key file still makes
    // the verifier active.
    if (QFileInfo(source).isSymLink() || QFileInfo::exists(source)) {
        verifier.active = true;
        verifier.publicKeys = KeyFile::read(source);
    }
#endif
    // An installation that once trusted a key goes on refusing what nobody vouches for.
    bool trustedBefore = false;
    for (const Target &target : targets) {
        TrustRecord trust;
        if (!trust.read(InstallationState::trustPath(target.root)))
            verifier.recordProblems.insert(target.type, trust.errorString());
        // An unreadable trust record counts as trust given before, so it cannot switch the checks
        // off.
        trustedBefore = trustedBefore || trust.exists() || !trust.errorString().isEmpty();
        verifier.signedTextsRequired[target.type] =
            verifier.signedTextsRequired.value(target.type) || trust.requiresSignedTexts();
    }
    // With neither a key nor any trust record, the verifier stays inactive and refusal() accepts
    // everything.
    if (!verifier.active && !trustedBefore)
        return verifier;
    verifier.active = true;
    const bool keysRead =
        std::all_of(verifier.publicKeys.cbegin(), verifier.publicKeys.cend(),
                    [](const QByteArray &key) { return key.size() == publicKeySize; });
    // Every key must be 32 bytes, and one bad key discards them all. The message says the key is
    // unreadable when its file exists, and missing otherwise.
    if (verifier.publicKeys.isEmpty() || !keysRead) {
        verifier.publicKeys.clear();
        verifier.keyProblem =
            QFileInfo::exists(source) || QFileInfo(source).isSymLink()
                ? translated("translation", "The publisher's key cannot be read: %1").arg(source)
                : translated("translation",
                             "This installation has installed updates signed by the publisher, "
                             "but the publisher's key is missing: %1. Restore the key, or "
                             "reinstall the application.")
                      .arg(source);
        return verifier;
    }

    // The newest timestamp recorded for a component counts, wherever it was recorded; a record
    // that cannot be read refuses the updates it speaks for.
    QList<Target> records = targets;
    if (!legacyRecordFile.isEmpty())
        records.append({QString(), QString()});
    for (const Target &target : std::as_const(records)) {
        const QString path =
            target.root.isEmpty() ? legacyRecordFile : InstallationState::recordPath(target.root);
        UpdateRecord record;
        if (!record.read(path)) {
            verifier.recordProblems.insert(
                target.type,
                translated("translation", "The record of installed updates %1 cannot be read, so "
                                          "no update can be checked against it. Restore it from "
                                          "a backup, or remove it to accept any signed update.")
                    .arg(path));
            continue;
        }
        // Entries from all records merge by maximum: 100 in one record and 120 in another keep
        // 120.
        for (auto entry = record.timestamps().constBegin(); entry != record.timestamps().constEnd();
             ++entry)
            verifier.installedTimestamps[entry.key()] =
                qMax(verifier.installedTimestamps.value(entry.key()), entry.value());
    }
    return verifier;
}

namespace {

// The fields of the update's seal, as the publisher signed them.
SignedMessage::Package sealedPackage(const Update &update)
{
    // std::stoull throws on text that is not a number, so this is reached only once isDecimal has
    // passed on the size.
    return {QByteArray::fromStdString(update.getProject()),
            QByteArray::fromStdString(update.getName()),
            QByteArray::fromStdString(update.getType()),
            QByteArray::fromStdString(update.getVersion()),
            update.getTimestamp(),
            std::stoull(update.getSeal().size),
            QByteArray::fromStdString(update.getSeal().sha256)};
}

} // namespace

int UpdateVerifier::signingKey(const Update &update) const
{
    const Update::Seal &seal = update.getSeal();
    const QByteArray sha256 = QByteArray::fromStdString(seal.sha256);
    const QByteArray signature = decodedSignature(seal.signature);
    // The SHA-256 must be 64 lower-case hex digits. fromHex skips bad characters and toHex writes
    // lower case, so upper-case or non-hex text fails the round trip.
    const bool wellFormed = isDecimal(seal.size) && sha256.size() == 2 * sha256Size &&
                            QByteArray::fromHex(sha256).toHex() == sha256 && !signature.isEmpty();
    const QByteArray message =
        wellFormed ? SignedMessage::ofPackage(sealedPackage(update)) : QByteArray();
    // Keys are tried in list order, and the first that verifies gives the index. A malformed seal
    // leaves the message empty, so the loop never runs and the result is -1.
    for (int key = 0; !message.isEmpty() && key < publicKeys.size(); ++key) {
        if (verifies(publicKeys.at(key), message, signature))
            return key;
    }
    return -1;
}

Problem UpdateVerifier::offerRefusal(const Update &update, bool askedFor) const
{
    if (Problem refused = refusal(update))
        return refused;
    if (active && !askedFor)
        return Problem(translated("translation",
                                  "The update server offered the update %1, which this "
                                  "installation did not ask for.")
                           .arg(update.displayName()));
    return Problem();
}

Problem UpdateVerifier::refusal(const Update &update) const
{
    if (!active)
        return Problem();
    if (!keyProblem.isEmpty())
        return Problem(keyProblem);
    const QString type = widened(update.getType());
    // Problems of the update's own type come before those of the legacy record, filed under the
    // empty type.
    for (const QString &problemType : {type, QString()}) {
        if (recordProblems.contains(problemType))
            return Problem(recordProblems.value(problemType));
    }
    const QString name = update.displayName();
    const Update::Seal &seal = update.getSeal();
    if (seal.signature.empty())
        return Problem(
            translated("translation", "The update %1 is not signed by the publisher.").arg(name));
    const int key = signingKey(update);
    const auto forged = [&] {
        return Problem(
            translated("translation", "The update %1 is not the one the publisher signed.")
                .arg(name));
    };
    if (key < 0)
        return forged();
    // What the user reads is vouched for too, when the publisher signed it; an installation
    // that received signed texts once takes no update without them.
    if (!seal.signatureOfTheText.empty()) {
        const QByteArray message = SignedMessage::ofTexts(
            sealedPackage(update),
            {QByteArray::fromStdString(update.getDescription()),
             QByteArray::fromStdString(update.getChangelog()), update.isCritical()});
        const QByteArray signature = decodedSignature(seal.signatureOfTheText);
        if (message.isEmpty() || signature.isEmpty() ||
            !verifies(publicKeys.at(key), message, signature))
            return forged();
    } else if (signedTextsRequired.value(type)) {
        return Problem(translated("translation", "The texts of the update %1 are not signed by "
                                                 "the publisher.")
                           .arg(name));
    }

    // The plain component entry and the per-key entry both count, and the larger wins. The
    // comparison is strict, so an equal timestamp passes; with 200 recorded and 150 offered, the
    // update is refused.
    const unsigned int installed = qMax(installedTimestamps.value(componentKey(update)),
                                        installedTimestamps.value(recordKey(update)));
    if (update.getTimestamp() < installed)
        return Problem(
            translated("translation", "The update %1 is older than the one installed.").arg(name));
    return Problem();
}

QString UpdateVerifier::recordKey(const Update &update) const
{
    const int key = signingKey(update);
    // The entry is the component key, a newline and the signing key's identity; an update no key
    // signs gets an empty identity.
    return componentKey(update) + u'\n' + (key < 0 ? QString() : keyIdentity(publicKeys.at(key)));
}

QByteArray UpdateVerifier::trustRecord(const QList<const Update *> &installed) const
{
    // Signed texts are noted when at least one installed update carried a text signature.
    const bool textsSigned = std::any_of(installed.cbegin(), installed.cend(), [](const Update *u) {
        return !u->getSeal().signatureOfTheText.empty();
    });
    return TrustRecord::text(publicKeys, textsSigned);
}

// The SHA-256 of a package, computed on a thread of its own as the bytes arrive, so that it
// costs the download nothing it waits for: the bytes wait in a queue (shared, not copied), at
// most queueLimit of them, beyond which the download waits for the digest.
struct UpdateVerifier::PackageCheck::Digest
{
    static constexpr qsizetype queueLimit = 1024 * 1024;

    EVP_MD_CTX *context = EVP_MD_CTX_new();
    bool intact = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<QByteArray> queue;
    qsizetype queued = 0;
    bool ending = false;
    // Declared last because members start in declaration order: the thread begins only after the
    // context, lock, queue and flags it reads exist.
    std::thread worker{[this] {
        digestQueued();
    }};

    Digest() = default;
    ~Digest()
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            // Unlike finish(), the destructor drops what is still queued, so the worker returns
            // without hashing it.
            ending = true;
            queue.clear();
        }
        changed.notify_all();
        if (worker.joinable())
            worker.join();
        EVP_MD_CTX_free(context);
    }
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;

    void add(const QByteArray &bytes)
    {
        std::unique_lock<std::mutex> guard(lock);
        // Blocks while a megabyte or more waits. A single larger chunk still enters once the total
        // is below the limit, e.g. 4 MiB into an empty queue.
        changed.wait(guard, [this] { return queued < queueLimit; });
        queue.push_back(bytes);
        queued += bytes.size();
        changed.notify_all();
    }

    // The digest in hex once every byte added is digested; empty on a failure.
    QByteArray finish()
    {
        {
            std::unique_lock<std::mutex> guard(lock);
            ending = true;
            changed.notify_all();
        }
        // The worker returns only once ending is set and the queue is empty, so after the join
        // every added byte is in the digest and intact is final.
        worker.join();
        unsigned char sum[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!intact || EVP_DigestFinal_ex(context, sum, &length) != 1)
            return QByteArray();
        return QByteArray(reinterpret_cast<const char *>(sum), static_cast<qsizetype>(length))
            .toHex();
    }

    void digestQueued()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            changed.wait(guard, [this] { return ending || !queue.empty(); });
            if (queue.empty())
                return;
            const QByteArray bytes = queue.front();
            queue.pop_front();
            // The lock is released while hashing so add() can queue more bytes meanwhile; context
            // and intact are touched only by this thread until the join.
            guard.unlock();
            intact = intact && EVP_DigestUpdate(context, bytes.constData(),
                                                static_cast<size_t>(bytes.size())) == 1;
            guard.lock();
            queued -= bytes.size();
            changed.notify_all();
        }
    }
};

UpdateVerifier::PackageCheck::PackageCheck(qint64 signedSize, QByteArray signedSha256)
    : expectedSize(signedSize), expectedSha256(std::move(signedSha256)),
      digest(signedSize >= 0 ? std::make_unique<Digest>() : nullptr)
{
}

UpdateVerifier::PackageCheck::~PackageCheck() = default;
UpdateVerifier::PackageCheck::PackageCheck(PackageCheck &&other) noexcept = default;
UpdateVerifier::PackageCheck &
UpdateVerifier::PackageCheck::operator=(PackageCheck &&other) noexcept = default;

bool UpdateVerifier::PackageCheck::add(const QByteArray &bytes)
{
    if (expectedSize < 0)
        return true;
    // Counted before the comparison: with 100 signed bytes, chunks of 60 and then 50 make 110, and
    // the second is refused without being digested.
    received += bytes.size();
    if (!digest || received > expectedSize)
        return false;
    digest->add(bytes);
    return true;
}

bool UpdateVerifier::PackageCheck::matches()
{
    if (expectedSize < 0)
        return true;
    if (!digest)
        return false; // finished already
    const QByteArray sum = digest->finish();
    digest.reset();
    // Size, digest and the seal's hex text must all agree; toHex writes lower case, the form
    // signingKey() demanded.
    return !sum.isEmpty() && received == expectedSize && sum == expectedSha256;
}

UpdateVerifier::PackageCheck UpdateVerifier::packageCheck(const Update &update) const
{
    if (!active)
        return PackageCheck();
    const Update::Seal &seal = update.getSeal();
    // Only reached for updates that passed refusal(): the figures are well formed.
    return PackageCheck(isDecimal(seal.size) ? std::stoll(seal.size) : 0,
                        QByteArray::fromStdString(seal.sha256));
}
