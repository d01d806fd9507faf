#pragma once

#include "catalogue/Component.h"

#include <QString>

// An update that the update server offers: the new version's component data, its changelog and
// the link to its package archive.
class Update : public Component
{
public:
    // What the publisher signed about the package, as the server sent it: its size in bytes
    // (decimal), its SHA-256 (hexadecimal) and the Ed25519 signature (Base64); and the signature
    // of the second form, which covers the update's description, changelog and critical flag
    // too. Empty when the server sent none.
    struct Seal
    {
        std::string size;
        std::string sha256;
        std::string signature;
        std::string signatureOfTheText;
    };

    Update(const std::string &aProject, const std::string &aName, const std::string &aType,
           const std::string &aVersion, const std::string &aDescription,
           const std::string &aCopyrights, const std::string &anAuthor, const std::string &aWebpage,
           const std::string &anEmail, const std::string &aChangelog, const std::string &aLink,
           bool aCritical, unsigned int aTimestamp, const Seal &aSeal = Seal());

    const std::string &getChangelog() const { return changelog; }
    const std::string &getLink() const { return link; }
    bool isCritical() const { return critical; }
    unsigned int getTimestamp() const { return timestamp; }
    const Seal &getSeal() const { return seal; }
    // The full package beside a delta with patches: its link and seal, for an installation
    // whose files are not the ones the patches were made for. Empty for any other update.
    struct FullPackage
    {
        std::string link;
        Seal seal;
    };
    const FullPackage &getFullPackage() const { return fullPackage; }
    void setFullPackage(const FullPackage &full) { fullPackage = full; }
    // Makes the full package the one to download and install, in place of the delta.
    void useFullPackage();
    // How the user knows the update in the texts of the updater: its description (decoded as
    // UTF-8), else its name.
    QString displayName() const;

private:
    std::string changelog;
    std::string link;
    bool critical;
    unsigned int timestamp;
    Seal seal;
    FullPackage fullPackage;
};
