/*
 * Makes Ed25519 key pairs, loads a secret key and signs update packages with it, writing the seal
 * into the release's description file. seal() hashes the archive, builds the signed message from
 * the package's fields and signs it, adding a second signature over the texts when they are given;
 * sealRelease() finds or starts the description, takes the texts from it, seals and saves the new
 * values. loadSecretKey() must succeed first, as sign() uses the key it loaded; failures leave
 * their message through fail().
 */
#include "PackageSigner.h"

#include "formats/KeyFile.h"
#include "formats/ReleaseDescription.h"
#include "formats/Sha256.h"
#include "formats/SignedMessage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Ed25519 secret and public keys are 32 raw bytes each.
constexpr size_t keySize = 32;

// Creates the file with this mode, never over an existing one or through a link.
bool writeNewFile(const QString &path, const QByteArray &content, mode_t mode)
{
    // O_EXCL fails on an existing file and O_NOFOLLOW on a link, so a key never lands in a file
    // made beforehand; the mode, lessened by the umask, applies only to the new file.
    const int descriptor =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (descriptor < 0)
        return false;
    // A short write counts as failure; the data is synced before the close, and the close runs
    // either way.
    const bool written = ::write(descriptor, content.constData(),
                                 static_cast<size_t>(content.size())) == content.size() &&
                         ::fsync(descriptor) == 0;
    return ::close(descriptor) == 0 && written;
}

// The release's description file of this component, else one named after the archive.
// A delta's description names the version it updates ("from") and, with patches, their format
// ("patches"); a full package's names neither.
QString descriptionFileOf(const QFileInfo &archive, const QString &project, const QString &name,
                          const QString &type, const QString &fromVersion,
                          const QString &patchFormat)
{
    // Takes the first description, in name order, that reads and matches all five values; with
    // none, "app-2.zip" gives "app-2.release" beside the archive.
    const QDir release = archive.dir();
    const QStringList descriptions =
        release.entryList({QStringLiteral("*.release")}, QDir::Files, QDir::Name);
    for (const QString &file : descriptions) {
        ReleaseDescription description;
        if (description.read(release.filePath(file)) &&
            description.value(QStringLiteral("project")) == project &&
            description.value(QStringLiteral("name")) == name &&
            description.value(QStringLiteral("type")) == type &&
            description.value(QStringLiteral("from")) == fromVersion &&
            description.value(QStringLiteral("patches")) == patchFormat)
            return release.filePath(file);
    }
    return release.filePath(archive.completeBaseName() + QStringLiteral(".release"));
}

} // namespace

Problem PackageSigner::generateKeyPair(const QString &dir)
{
    const QString secretPath = QDir(dir).filePath(QString::fromLatin1(secretKeyFileName));
    const QString publicPath = QDir(dir).filePath(QString::fromLatin1(KeyFile::publicKeyFileName));
    // isSymLink() catches a link whose target is missing, which exists() reports as absent.
    for (const QString &path : {secretPath, publicPath}) {
        if (QFileInfo(path).isSymLink() || QFileInfo::exists(path)) {
            return Problem(
                QStringLiteral("%1 exists already: a key pair is never overwritten").arg(path));
        }
    }
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    unsigned char secret[keySize];
    unsigned char publicKey[keySize];
    size_t secretLength = keySize;
    size_t publicLength = keySize;
    // Both raw keys must come out at exactly 32 bytes, else nothing is written.
    const bool made = key && EVP_PKEY_get_raw_private_key(key, secret, &secretLength) == 1 &&
                      EVP_PKEY_get_raw_public_key(key, publicKey, &publicLength) == 1 &&
                      secretLength == keySize && publicLength == keySize;
    EVP_PKEY_free(key);
    if (!made) {
        return Problem(QStringLiteral("cannot make an Ed25519 key pair"));
    }
    // Each key is stored as one Base64 line: 32 bytes give 44 characters.
    const QByteArray secretText =
        QByteArray(reinterpret_cast<const char *>(secret), keySize).toBase64() + '\n';
    const QByteArray publicText =
        QByteArray(reinterpret_cast<const char *>(publicKey), keySize).toBase64() + '\n';
    // The secret key is readable by its owner only (0600), the public one by everyone (0644).
    if (!QDir().mkpath(dir) || !writeNewFile(secretPath, secretText, S_IRUSR | S_IWUSR) ||
        !writeNewFile(publicPath, publicText, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH)) {
        return Problem(QStringLiteral("cannot write the key pair into %1").arg(dir));
    }
    return Problem();
}

// Refuses a path that is not a regular file once links are followed, one with any group or other
// permission bit, and a file that does not hold exactly one 32-byte key.
bool PackageSigner::loadSecretKey(const QString &path)
{
    struct stat status
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return fail(QStringLiteral("cannot read the secret key %1").arg(path));
    }
    if (status.st_mode & (S_IRWXG | S_IRWXO)) {
        return fail(QStringLiteral("the secret key %1 may be read by other users: chmod 600 it, or "
                                   "better, make a new key pair")
                        .arg(path));
    }
    const QList<QByteArray> keys = KeyFile::read(path);
    // Emptied unless the file holds one key, so a failed load never leaves a former key in place.
    secretKey = keys.size() == 1 ? keys.first() : QByteArray();
    if (secretKey.size() != static_cast<qsizetype>(keySize)) {
        return fail(QStringLiteral("%1 is not an Ed25519 secret key of wiro-package --generate-key")
                        .arg(path));
    }
    return true;
}

// Rebuilds the key from its raw bytes on each call and signs the whole message in one pass, as
// Ed25519 takes no separate digest; returns the 64-byte signature in Base64 (88 characters), or an
// empty array on any failure.
QByteArray PackageSigner::sign(const QByteArray &message) const
{
    EVP_PKEY *key = EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(secretKey.constData()),
        static_cast<size_t>(secretKey.size()));
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    unsigned char signature[64];
    size_t signatureLength = sizeof signature;
    const bool signedIt =
        key && context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestSign(context, signature, &signatureLength,
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       static_cast<size_t>(message.size())) == 1;
    // Both free calls accept null, so they run whatever failed.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return signedIt ? QByteArray(reinterpret_cast<const char *>(signature),
                                 static_cast<qsizetype>(signatureLength))
                          .toBase64()
                    : QByteArray();
}

// Hashes the archive while counting its bytes into result.size, then signs the message made of the
// package's fields, size and hash; an empty version or an empty message fails before anything is
// signed.
bool PackageSigner::seal(const QString &archive, const QString &project, const QString &name,
                         const QString &type, const QString &version, unsigned int timestamp,
                         Seal &result, const Texts *texts)
{
    QFile package(archive);
    const QByteArray sha256 =
        package.open(QIODevice::ReadOnly) ? Sha256::ofDevice(package, result.size) : QByteArray();
    if (sha256.isEmpty()) {
        return fail(QStringLiteral("cannot read %1").arg(archive));
    }
    const auto size = static_cast<std::uint64_t>(result.size);
    const SignedMessage::Package fields{
        project.toUtf8(), name.toUtf8(), type.toUtf8(), version.toUtf8(), timestamp, size, sha256};
    const QByteArray message = SignedMessage::ofPackage(fields);
    if (version.isEmpty() || message.isEmpty()) {
        return fail(QStringLiteral("a version is needed, and no value may hold a line break"));
    }
    result.sha256 = sha256;
    result.signature = sign(message);
    // The second signature covers the texts together with the same fields; critical counts as set
    // only when it is exactly "true".
    if (texts)
        result.signatureOfTheText = sign(
            SignedMessage::ofTexts(fields, {texts->description.toUtf8(), texts->changelog.toUtf8(),
                                            texts->critical == QStringLiteral("true")}));
    if (result.signature.isEmpty() || (texts && result.signatureOfTheText.isEmpty())) {
        return fail(QStringLiteral("cannot sign %1").arg(archive));
    }
    return true;
}

// Finds this component's description, starting a new delta's description from the full package's,
// seals the archive with the texts read from it and saves the seal's values into it;
// descriptionPath then names the saved file.
bool PackageSigner::sealRelease(const QString &archive, const QString &project, const QString &name,
                                const QString &type, const QString &version, unsigned int timestamp,
                                const QString &fromVersion, const QString &patchFormat)
{
    const QFileInfo archiveInfo(archive);
    const QString descriptionFile =
        descriptionFileOf(archiveInfo, project, name, type, fromVersion, patchFormat);
    // A new delta's description starts as the full package's: the update shows the same texts.
    if (!fromVersion.isEmpty() && !QFileInfo::exists(descriptionFile)) {
        const QString full =
            descriptionFileOf(archiveInfo, project, name, type, QString(), QString());
        // The copy is made only when a full package's description exists.
        if (QFileInfo::exists(full) && !QFile::copy(full, descriptionFile))
            return fail(QStringLiteral("cannot write %1").arg(descriptionFile));
    }
    ReleaseDescription description;
    if (!description.read(descriptionFile))
        return fail(description.errorString());
    // The texts as the update server reads them from the description file.
    const Texts texts{description.value(QStringLiteral("description")),
                      description.value(QStringLiteral("changelog")),
                      description.value(QStringLiteral("critical"))};
    // The seal goes into the member sealed, whose values the lines below write out.
    if (!seal(archive, project, name, type, version, timestamp, sealed, &texts))
        return false;
    // Only the keys of the seal change; every other line stays as the publisher wrote it.
    description.set(QStringLiteral("project"), project);
    description.set(QStringLiteral("name"), name);
    description.set(QStringLiteral("type"), type);
    description.set(QStringLiteral("version"), version);
    // from and patches are written only when given, so a full package's description gains neither.
    if (!fromVersion.isEmpty())
        description.set(QStringLiteral("from"), fromVersion);
    if (!patchFormat.isEmpty())
        description.set(QStringLiteral("patches"), patchFormat);
    description.set(QStringLiteral("timestamp"), QString::number(timestamp));
    description.set(QStringLiteral("package"), archiveInfo.fileName());
    description.set(QStringLiteral("size"), QString::number(sealed.size));
    description.set(QStringLiteral("sha256"), QString::fromLatin1(sealed.sha256));
    description.set(QStringLiteral("signature"), QString::fromLatin1(sealed.signature));
    description.set(QStringLiteral("signature2"), QString::fromLatin1(sealed.signatureOfTheText));
    if (!description.save())
        return fail(description.errorString());
    // descriptionPath is set only after a successful save.
    descriptionPath = description.path();
    return true;
}

bool PackageSigner::fail(const QString &message)
{
    error = message;
    return false;
}
