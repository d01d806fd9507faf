#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

class QIODevice;

// A SHA-256 digest computed as bytes pass, from OpenSSL.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void add(const char *data, qsizetype size);
    // The digest in lower-case hex; empty when OpenSSL failed.
    QByteArray hex();

    // The digest of the bytes, in lower-case hex.
    static QByteArray hexOf(QByteArrayView bytes);
    // The digest of everything left to read on the device, and how many bytes that was; empty
    // when it cannot be read.
    static QByteArray ofDevice(QIODevice &device, qint64 &size);

private:
    struct Context;
    std::unique_ptr<Context> context;
    bool failed = false;
};
