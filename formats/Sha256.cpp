/*
 * Wraps an OpenSSL EVP digest context set up for SHA-256: the constructor starts it, add feeds
 * bytes and hex finishes it; a failed OpenSSL call sets a flag after which add does nothing and
 * hex returns empty. hexOf and ofDevice run that sequence once on a new digest.
 */
#include "Sha256.h"

#include <QIODevice>

#include <openssl/evp.h>

struct Sha256::Context
{
    EVP_MD_CTX *digest = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(digest); }
};

Sha256::Sha256() : context(std::make_unique<Context>())
{
    // A null context from EVP_MD_CTX_new short-circuits the test, so it is marked failed without
    // being initialised.
    failed = !context->digest || EVP_DigestInit_ex(context->digest, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

void Sha256::add(const char *data, qsizetype size)
{
    failed = failed || EVP_DigestUpdate(context->digest, data, static_cast<size_t>(size)) != 1;
}

QByteArray Sha256::hex()
{
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (failed || EVP_DigestFinal_ex(context->digest, sum, &length) != 1)
        return {};
    failed = true; // the context is finished
    return QByteArray(reinterpret_cast<const char *>(sum), static_cast<qsizetype>(length)).toHex();
}

QByteArray Sha256::hexOf(QByteArrayView bytes)
{
    Sha256 digest;
    digest.add(bytes.data(), bytes.size());
    return digest.hex();
}

QByteArray Sha256::ofDevice(QIODevice &device, qint64 &size)
{
    Sha256 digest;
    QByteArray piece(256 * 1024, Qt::Uninitialized);
    size = 0;
    // Reads 256 KiB at a time until read returns 0 at the end; a negative read discards the
    // partial digest and returns empty.
    for (qint64 read; (read = device.read(piece.data(), piece.size())) != 0;) {
        if (read < 0)
            return {};
        digest.add(piece.constData(), read);
        size += read;
    }
    return digest.hex();
}
