/*
 * Builds the exact bytes to be signed: a tag, then one "key=value" line per package field in a
 * fixed order, and for the second version the texts' SHA-256 digests and the critical flag. Both
 * return empty when a text field of the package holds CR or LF.
 */
#include "SignedMessage.h"

#include "formats/Sha256.h"

namespace {

QByteArray packageLines(const SignedMessage::Package &package)
{
    // The leading line feed ends the tag's line, giving "...-v1\nproject=P\n..."; the trailing one
    // lets ofTexts append its keys with no separator.
    return "\nproject=" + package.project + "\nname=" + package.name + "\ntype=" + package.type +
           "\nversion=" + package.version + "\ntimestamp=" + QByteArray::number(package.timestamp) +
           "\nsize=" + QByteArray::number(package.size) + "\nsha256=" + package.sha256Hex + '\n';
}

bool isUnambiguous(const SignedMessage::Package &package)
{
    // Only these four fields are checked; the numbers come from QByteArray::number and sha256Hex
    // is taken as it is.
    for (const QByteArray *value :
         {&package.project, &package.name, &package.type, &package.version}) {
        if (value->contains('\r') || value->contains('\n'))
            return false;
    }
    return true;
}

} // namespace

QByteArray SignedMessage::ofPackage(const Package &package)
{
    if (!isUnambiguous(package))
        return QByteArray();
    return packageTag + packageLines(package);
}

QByteArray SignedMessage::ofTexts(const Package &package, const Texts &texts)
{
    if (!isUnambiguous(package))
        return QByteArray();
    return textsTag + packageLines(package) +
           "description-sha256=" + Sha256::hexOf(texts.description) +
           "\nchangelog-sha256=" + Sha256::hexOf(texts.changelog) +
           "\ncritical=" + (texts.critical ? "true" : "false") + '\n';
}
