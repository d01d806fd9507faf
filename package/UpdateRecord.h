#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

// The record of the updates installed into one installation: for each component, the signed
// timestamp of the update last installed, so that an older signed package is never installed
// over a newer one. It is kept as a JSON object from "project\nname\ntype" to the timestamp.
class UpdateRecord
{
public:
    // Reads the record file; a file that does not exist is an empty record. False, with
    // errorString set, when the file exists but cannot be read as a record.
    bool read(const QString &path);
    const QString &errorString() const { return error; }

    const QMap<QString, unsigned int> &timestamps() const { return entries; }
    void set(const QString &component, unsigned int timestamp) { entries[component] = timestamp; }
    QByteArray toJson() const;

private:
    QMap<QString, unsigned int> entries;
    QString error;
};
