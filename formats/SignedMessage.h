#pragma once

#include <QByteArray>

#include <cstdint>

// The messages that the publisher signs with Ed25519 and updaters verify, byte for byte. Each is
// lines of "key=value" under a tag that names its version; earlier tools and updaters rely on
// every byte, so a change is a new version beside the old ones, never an edit.
//
//   wiro-update-signature-v1          the package: what it updates and its seal
//   project=P name=N type=T version=V timestamp=S size=B sha256=H   (one a line, in this order)
//
//   wiro-update-signature-v2          the package and the texts a user reads
//   (the v1 lines) description-sha256=D changelog-sha256=C critical=true|false
class SignedMessage
{
public:
    static constexpr char packageTag[] = "wiro-update-signature-v1";
    static constexpr char textsTag[] = "wiro-update-signature-v2";

    struct Package
    {
        QByteArray project;
        QByteArray name;
        QByteArray type;
        QByteArray version;
        unsigned int timestamp = 0;
        std::uint64_t size = 0;
        // Lower-case hexadecimal, as the seal carries it.
        QByteArray sha256Hex;
    };

    struct Texts
    {
        // UTF-8, as the user reads them; only their SHA-256 enters the message.
        QByteArray description;
        QByteArray changelog;
        bool critical = false;
    };

    // The first version; empty when a value holds a line break, which would make the message
    // ambiguous.
    static QByteArray ofPackage(const Package &package);
    // The second version: the first under its own tag, followed by the SHA-256 of the
    // description and of the changelog and the critical flag; empty where the first is.
    static QByteArray ofTexts(const Package &package, const Texts &texts);
};
