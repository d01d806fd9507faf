#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// What an installation records of the publisher's trust once it has installed a signed update:
// the keys it trusted, and whether its updates came with the signature of their texts. From then
// on, an installation whose key is gone refuses every update instead of checking nothing, and
// one whose texts were signed refuses updates whose texts are not.
class TrustRecord
{
public:
    // Reads the record file; a file that does not exist is an empty record. False, with
    // errorString set, when it exists but cannot be read as a record.
    bool read(const QString &path);
    const QString &errorString() const { return error; }

    bool exists() const { return !keys.isEmpty(); }
    const QList<QByteArray> &trustedKeys() const { return keys; }
    bool requiresSignedTexts() const { return signedTexts; }

    // The record's text for these keys.
    static QByteArray text(const QList<QByteArray> &trustedKeys, bool textsSigned);

private:
    QList<QByteArray> keys;
    bool signedTexts = false;
    QString error;
};
