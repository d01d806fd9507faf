#pragma once

#include "catalogue/Component.h"

// An update that the update server offers: the new version's component data, its changelog and
// the link to its package archive.
class Update : public Component
{
public:
    // What the publisher signed about the package, as the server sent it: its size in bytes
    // (decimal), its SHA-256 (hexadecimal) and the Ed25519 signature (Base64). Empty when the
    // server sent none.
    struct Seal
    {
        std::string size;
        std::string sha256;
        std::string signature;
    };

    Update(const std::string &project, const std::string &name, const std::string &type,
           const std::string &version, const std::string &description,
           const std::string &copyrights, const std::string &author, const std::string &webpage,
           const std::string &email, const std::string &changelog, const std::string &link,
           bool critical, unsigned int timestamp, const Seal &seal = Seal());

    const std::string &getChangelog() const { return changelog; }
    const std::string &getLink() const { return link; }
    bool isCritical() const { return critical; }
    unsigned int getTimestamp() const { return timestamp; }
    const Seal &getSeal() const { return seal; }

private:
    std::string changelog;
    std::string link;
    bool critical;
    unsigned int timestamp;
    Seal seal;
};
