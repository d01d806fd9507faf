#include "UpdateVerifier.h"

#include "catalogue/translated.h"
#include "package/UpdateRecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/evp.h>

#include <algorithm>

namespace {

QString widened(const std::string &bytes)
{
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString componentKey(const Update &update)
{
    return UpdateRecord::componentKey(update.getProject(), update.getName(), update.getType());
}

constexpr int publicKeySize = 32;
constexpr int signatureSize = 64;
constexpr int sha256Size = 32;

bool isDecimal(const std::string &text)
{
    return !text.empty() && text.size() <= 19 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool verifies(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature)
{
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(publicKey.constData()),
        static_cast<size_t>(publicKey.size()));
    EVP_MD_CTX *context = EVP_MD_CTX_new();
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

} // namespace

UpdateVerifier UpdateVerifier::load(const QString &applicationDir, const QStringList &recordFiles)
{
    UpdateVerifier verifier;
    QString source;
#ifdef WIRO_UPDATE_PUBLIC_KEY
    verifier.active = true;
    verifier.publicKey = QByteArray::fromBase64(QByteArrayLiteral(WIRO_UPDATE_PUBLIC_KEY));
    source = QStringLiteral("(built in)");
#else
    source = QDir(applicationDir).filePath(QString::fromLatin1(keyFileName));
    if (QFileInfo(source).isSymLink() || QFileInfo::exists(source)) {
        verifier.active = true;
        verifier.publicKey = readKeyFile(source);
    }
#endif
    if (!verifier.active)
        return verifier;
    if (verifier.publicKey.size() != publicKeySize) {
        verifier.publicKey.clear();
        verifier.keyProblem =
            translated("translation", "The publisher's key cannot be read: %1").arg(source);
        return verifier;
    }

    // The newest timestamp recorded for a component counts, wherever it was recorded.
    for (const QString &path : recordFiles) {
        UpdateRecord record;
        record.read(path);
        for (auto entry = record.timestamps().constBegin(); entry != record.timestamps().constEnd();
             ++entry)
            verifier.installedTimestamps[entry.key()] =
                qMax(verifier.installedTimestamps.value(entry.key()), entry.value());
    }
    return verifier;
}

QByteArray UpdateVerifier::readKeyFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > 4096)
        return QByteArray();
    const QByteArray key =
        QByteArray::fromBase64(file.readAll().trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    return key.size() == publicKeySize ? key : QByteArray();
}

QByteArray UpdateVerifier::signedMessage(const std::string &project, const std::string &name,
                                         const std::string &type, const std::string &version,
                                         unsigned int timestamp, std::uint64_t size,
                                         const QByteArray &sha256Hex)
{
    for (const std::string *value : {&project, &name, &type, &version}) {
        if (value->find_first_of("\r\n") != std::string::npos)
            return QByteArray();
    }
    return QByteArray(messageFormat) + "\nproject=" + QByteArray::fromStdString(project) +
           "\nname=" + QByteArray::fromStdString(name) +
           "\ntype=" + QByteArray::fromStdString(type) +
           "\nversion=" + QByteArray::fromStdString(version) +
           "\ntimestamp=" + QByteArray::number(timestamp) + "\nsize=" + QByteArray::number(size) +
           "\nsha256=" + sha256Hex + '\n';
}

Problem UpdateVerifier::refusal(const Update &update) const
{
    if (!active)
        return Problem();
    if (!keyProblem.isEmpty())
        return Problem(keyProblem);
    const QString name = widened(update.getName());
    const Update::Seal &seal = update.getSeal();
    if (seal.signature.empty())
        return Problem(
            translated("translation", "The update %1 is not signed by the publisher.").arg(name));

    const QByteArray sha256 = QByteArray::fromStdString(seal.sha256);
    const QByteArray signature = QByteArray::fromBase64(QByteArray::fromStdString(seal.signature),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    const bool wellFormed = isDecimal(seal.size) && sha256.size() == 2 * sha256Size &&
                            QByteArray::fromHex(sha256).toHex() == sha256 &&
                            signature.size() == signatureSize;
    const QByteArray message =
        wellFormed ? signedMessage(update.getProject(), update.getName(), update.getType(),
                                   update.getVersion(), update.getTimestamp(),
                                   std::stoull(seal.size), sha256)
                   : QByteArray();
    if (message.isEmpty() || !verifies(publicKey, message, signature))
        return Problem(
            translated("translation", "The update %1 is not the one the publisher signed.")
                .arg(name));

    const auto installed = installedTimestamps.constFind(componentKey(update));
    if (installed != installedTimestamps.constEnd() && update.getTimestamp() < *installed)
        return Problem(
            translated("translation", "The update %1 is older than the one installed.").arg(name));
    return Problem();
}

struct UpdateVerifier::PackageCheck::Digest
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    Digest() { EVP_DigestInit_ex(context, EVP_sha256(), nullptr); }
    ~Digest() { EVP_MD_CTX_free(context); }
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;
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
    received += bytes.size();
    return digest && received <= expectedSize &&
           EVP_DigestUpdate(digest->context, bytes.constData(),
                            static_cast<size_t>(bytes.size())) == 1;
}

bool UpdateVerifier::PackageCheck::matches()
{
    if (expectedSize < 0)
        return true;
    if (!digest)
        return false; // finished already
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool finished = EVP_DigestFinal_ex(digest->context, sum, &length) == 1;
    digest.reset();
    return finished && received == expectedSize &&
           QByteArray(reinterpret_cast<const char *>(sum), static_cast<qsizetype>(length))
                   .toHex() == expectedSha256;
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
