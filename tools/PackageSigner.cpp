/*
 * Signs update packages with an Ed25519 key and records the result in a release description file.
 * generateKeyPair creates a key pair once, as two base64 files. loadSecretKey stores the secret
 * key that sign, and through it seal and sealRelease, then use. seal hashes the archive and signs
 * a message from UpdateVerifier built from the component's identity, version, timestamp, size and
 * hash; given texts, it also signs a second message that covers them. sealRelease picks the
 * description file, signs with its texts and writes every sealed value back into it.
 */
#include "PackageSigner.h"

#include "catalogue/KeyFile.h"
#include "engine/UpdateVerifier.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Raw Ed25519 secret and public keys are both 32 bytes; this sizes the key buffers and checks
// generated and loaded keys.
constexpr size_t keySize = 32;

// Creates the file with this mode, never over an existing one or through a link.
bool writeNewFile(const QString &path, const QByteArray &content, mode_t mode)
{
    // O_EXCL makes the open fail when the path exists, and O_NOFOLLOW when its last component is a
    // symbolic link; mode applies only because the file is new.
    const int descriptor =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (descriptor < 0)
        return false;
    // A short write or a failed fsync counts as failure, and close still runs so the descriptor is
    // released either way.
    const bool written = ::write(descriptor, content.constData(),
                                 static_cast<size_t>(content.size())) == content.size() &&
                         ::fsync(descriptor) == 0;
    return ::close(descriptor) == 0 && written;
}

// Returns the lowercase hex SHA-256 of the file from its current position and sets size to the
// bytes read, or returns an empty array on any read or digest error; a 600 KiB file is read as
// 256, 256 and 88 KiB, then a read of 0 ends the loop.
QByteArray sha256Of(QFile &file, qint64 &size)
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    QByteArray piece(256 * 1024, Qt::Uninitialized);
    size = 0;
    // read returns 0 at the end and -1 on an error, which clears ok and ends the loop.
    for (qint64 read; ok && (read = file.read(piece.data(), piece.size())) != 0;) {
        ok = read > 0 &&
             EVP_DigestUpdate(context, piece.constData(), static_cast<size_t>(read)) == 1;
        size += read;
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(context, sum, &length) == 1;
    EVP_MD_CTX_free(context);
    return ok ? QByteArray(reinterpret_cast<const char *>(sum), static_cast<qsizetype>(length))
                    .toHex()
              : QByteArray();
}

// The release's description file of this component, else one named after the archive.
QString descriptionFile(const QFileInfo &archive, const QString &project, const QString &name,
                        const QString &type)
{
    // Candidates are scanned in name order, so when several describe the same component the first
    // name wins.
    const QDir release = archive.dir();
    const QStringList descriptions =
        release.entryList({QStringLiteral("*.release")}, QDir::Files, QDir::Name);
    for (const QString &file : descriptions) {
        const QSettings description(release.filePath(file), QSettings::IniFormat);
        if (description.value(QStringLiteral("project")).toString() == project &&
            description.value(QStringLiteral("name")).toString() == name &&
            description.value(QStringLiteral("type")).toString() == type)
            return release.filePath(file);
    }
    // For "app-2.zip" this gives "app-2.release"; completeBaseName drops only the last suffix.
    return release.filePath(archive.completeBaseName() + QStringLiteral(".release"));
}

} // namespace

bool PackageSigner::generateKeyPair(const QString &dir, QString &error)
{
    const QString secretPath = QDir(dir).filePath(QString::fromLatin1(secretKeyFileName));
    const QString publicPath = QDir(dir).filePath(QString::fromLatin1(UpdateVerifier::keyFileName));
    for (const QString &path : {secretPath, publicPath}) {
        // The link check is needed because exists follows links and reports false for a dangling
        // one.
        if (QFileInfo(path).isSymLink() || QFileInfo::exists(path)) {
            error = QStringLiteral("%1 exists already: a key pair is never overwritten").arg(path);
            return false;
        }
    }
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    unsigned char secret[keySize];
    unsigned char publicKey[keySize];
    size_t secretLength = keySize;
    size_t publicLength = keySize;
    // The reported lengths must equal keySize so that both buffers were filled; the key is freed
    // before the result is acted on.
    const bool made = key && EVP_PKEY_get_raw_private_key(key, secret, &secretLength) == 1 &&
                      EVP_PKEY_get_raw_public_key(key, publicKey, &publicLength) == 1 &&
                      secretLength == keySize && publicLength == keySize;
    EVP_PKEY_free(key);
    if (!made) {
        error = QStringLiteral("cannot make an Ed25519 key pair");
        return false;
    }
    const QByteArray secretText =
        QByteArray(reinterpret_cast<const char *>(secret), keySize).toBase64() + '\n';
    const QByteArray publicText =
        QByteArray(reinterpret_cast<const char *>(publicKey), keySize).toBase64() + '\n';
    // The secret key is readable only by its owner (0600), the public key by everyone (0644).
    if (!QDir().mkpath(dir) || !writeNewFile(secretPath, secretText, S_IRUSR | S_IWUSR) ||
        !writeNewFile(publicPath, publicText, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH)) {
        error = QStringLiteral("cannot write the key pair into %1").arg(dir);
        return false;
    }
    return true;
}

bool PackageSigner::loadSecretKey(const QString &path, QString &error)
{
    struct stat status
    {
    };
    // stat follows links, so a link to a regular file is accepted and its target's mode is the one
    // checked.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode)) {
        error = QStringLiteral("cannot read the secret key %1").arg(path);
        return false;
    }
    // Any group or other bit rejects the key: 0640 or 0604 fail, 0600 and 0400 pass.
    if (status.st_mode & (S_IRWXG | S_IRWXO)) {
        error = QStringLiteral("the secret key %1 may be read by other users: chmod 600 it, or "
                               "better, make a new key pair")
                    .arg(path);
        return false;
    }
    const QList<QByteArray> keys = KeyFile::read(path);
    // The file must hold exactly one key of 32 bytes; with any other count secretKey is cleared
    // and the size check fails.
    secretKey = keys.size() == 1 ? keys.first() : QByteArray();
    if (secretKey.size() != static_cast<qsizetype>(keySize)) {
        error = QStringLiteral("%1 is not an Ed25519 secret key of wiro-package --generate-key")
                    .arg(path);
        return false;
    }
    return true;
}

QByteArray PackageSigner::sign(const QByteArray &message) const
{
    // Returns the base64 signature, or an empty array when signing fails, as it does when no
    // 32-byte key was loaded.
    EVP_PKEY *key = EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(secretKey.constData()),
        static_cast<size_t>(secretKey.size()));
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    unsigned char signature[64];
    size_t signatureLength = sizeof signature;
    // Ed25519 signs in one pass, so no digest is given to the init and the whole message goes to
    // EVP_DigestSign.
    const bool signedIt =
        key && context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestSign(context, signature, &signatureLength,
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       static_cast<size_t>(message.size())) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return signedIt ? QByteArray(reinterpret_cast<const char *>(signature),
                                 static_cast<qsizetype>(signatureLength))
                          .toBase64()
                    : QByteArray();
}

bool PackageSigner::seal(const QString &archive, const QString &project, const QString &name,
                         const QString &type, const QString &version, unsigned int timestamp,
                         Seal &result, QString &error, const Texts *texts) const
{
    QFile package(archive);
    // sha256Of also fills result.size, which the signed message then includes.
    const QByteArray sha256 =
        package.open(QIODevice::ReadOnly) ? sha256Of(package, result.size) : QByteArray();
    if (sha256.isEmpty()) {
        error = QStringLiteral("cannot read %1").arg(archive);
        return false;
    }
    const auto size = static_cast<std::uint64_t>(result.size);
    const QByteArray message =
        UpdateVerifier::signedMessage(project.toStdString(), name.toStdString(), type.toStdString(),
                                      version.toStdString(), timestamp, size, sha256);
    // An empty message from signedMessage is reported under the same error as an empty version.
    if (version.isEmpty() || message.isEmpty()) {
        error = QStringLiteral("a version is needed, and no value may hold a line break");
        return false;
    }
    result.sha256 = sha256;
    result.signature = sign(message);
    // critical counts as true only for the exact text "true"; the description and changelog enter
    // the second message as they are.
    if (texts)
        result.signatureOfTheText = sign(UpdateVerifier::signedTextMessage(
            project.toStdString(), name.toStdString(), type.toStdString(), version.toStdString(),
            timestamp, size, sha256, texts->description.toStdString(),
            texts->changelog.toStdString(), texts->critical == QStringLiteral("true")));
    // Either signature being empty fails the seal, so a caller never gets one signature without
    // the other when texts were given.
    if (result.signature.isEmpty() || (texts && result.signatureOfTheText.isEmpty())) {
        error = QStringLiteral("cannot sign %1").arg(archive);
        return false;
    }
    return true;
}

bool PackageSigner::sealRelease(const QString &archive, const QString &project, const QString &name,
                                const QString &type, const QString &version, unsigned int timestamp,
                                QString &error) const
{
    const QFileInfo archiveInfo(archive);
    // QSettings opens the matching file or the new fallback path; keys it lacks read as empty
    // texts.
    QSettings description(descriptionFile(archiveInfo, project, name, type), QSettings::IniFormat);
    // The texts as the update server reads them from the description file.
    const Texts texts{description.value(QStringLiteral("description")).toString(),
                      description.value(QStringLiteral("changelog")).toString(),
                      description.value(QStringLiteral("critical")).toString()};
    Seal sealed;
    // A failed seal returns before any setValue, so the description file is left as it was.
    if (!seal(archive, project, name, type, version, timestamp, sealed, error, &texts))
        return false;
    description.setValue(QStringLiteral("project"), project);
    description.setValue(QStringLiteral("name"), name);
    description.setValue(QStringLiteral("type"), type);
    description.setValue(QStringLiteral("version"), version);
    description.setValue(QStringLiteral("timestamp"), QString::number(timestamp));
    description.setValue(QStringLiteral("package"), archiveInfo.fileName());
    description.setValue(QStringLiteral("size"), QString::number(sealed.size));
    description.setValue(QStringLiteral("sha256"), QString::fromLatin1(sealed.sha256));
    description.setValue(QStringLiteral("signature"), QString::fromLatin1(sealed.signature));
    description.setValue(QStringLiteral("signature2"),
                         QString::fromLatin1(sealed.signatureOfTheText));
    // setValue reports no errors itself, so the write is forced here and its status checked.
    description.sync();
    if (description.status() != QSettings::NoError) {
        error = QStringLiteral("cannot write %1").arg(description.fileName());
        return false;
    }
    return true;
}
