/*
 * Pins the formats that the updater and the publisher's tools share to fixed bytes and tables of
 * inputs. The SignedMessage builders are compared byte for byte with literal messages and with the
 * README's list of keys, and a value holding a line break must give an empty message. A
 * PackageSigner seal over a seven-byte package must reproduce the stored signatures, and an
 * UpdateVerifier given the matching public key then accepts them only for the unchanged update.
 * KeyFile parsing, EntryName checks and ComponentId keys are checked row by row, each `_data` slot
 * feeding its namesake through QFETCH.
 */
#include "catalogue/Update.h"
#include "engine/UpdateVerifier.h"
#include "formats/ComponentId.h"
#include "formats/EntryName.h"
#include "formats/ExchangeNames.h"
#include "formats/KeyFile.h"
#include "formats/SignedMessage.h"
#include "publisher/PackageSigner.h"
#include "tests/support/PackageSandbox.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A test key that is nobody's: the Ed25519 seed 01 02 ... 20, its public key, and signatures
// made once with OpenSSL's command line (openssl pkeyutl -sign -rawin) over the messages below.
const QByteArray testSecretKey = "AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=";
// Written to update-key.pub so that the verifier checks against this key; keyFiles also expects
// the first key it reads to equal this text decoded from Base64.
const QByteArray testPublicKey = "ebVWLo/mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ=";
// The "signatures swapped" row exchanges these two, so the verifier must tell the package
// signature from the texts signature and not just accept any signature the key made.
const QByteArray storedSignature =
    "FYir5VfKwCU4yl2wKonUO0XJmdTyBIUz3AGahNZe9EorBBOwnvEMLyTlxe8ZoiEtFX1I9kYZO32KdkPix9Q0AA==";
const QByteArray storedSignatureOfTheTexts =
    "MCkQ14rQnGh3ExY8LGuzYyA7Xn0wbzyIo/04WTsOusL2/FWEggRoZHFSptmlEtiAfrKKYA+pmOOUu37CJP1aDQ==";

// The package those signatures seal: the seven bytes "package".
const QByteArray packageBytes = "package";
// The seal's digest of core.zip must equal this hex text, and both messages embed it on their
// sha256 line.
const QByteArray packageSha256 = "bc4a71180870f7945155fbb02f4b0a2e3faa2a62d6d31b7039013055ed19869a";

// The tag line comes first, then key=value lines in a fixed order, each ending in '\n' including
// the last; size=7 is the length of packageBytes.
const QByteArray packageMessage = "wiro-update-signature-v1\n"
                                  "project=wiro\n"
                                  "name=core\n"
                                  "type=app\n"
                                  "version=2.0\n"
                                  "timestamp=1765500000\n"
                                  "size=7\n"
                                  "sha256=" +
                                  packageSha256 + '\n';
// The v2 message repeats every v1 field and adds the texts only as hex digests, so a multi-line
// changelog still leaves one line per field.
const QByteArray textsMessage =
    "wiro-update-signature-v2\n"
    "project=wiro\n"
    "name=core\n"
    "type=app\n"
    "version=2.0\n"
    "timestamp=1765500000\n"
    "size=7\n"
    "sha256=" +
    packageSha256 +
    "\n"
    "description-sha256=4b7d0d3b21009c6a9d24dac2b916fe903bfb750cd3eb93695afcb307efa02054\n"
    "changelog-sha256=3fdc9a9ddfdc8a0ef3eabe961c90b039838392ace8d7538c645f5f0b5baad133\n"
    "critical=false\n";

// Positional fields in the order of packageMessage's lines: project, name, type, version,
// timestamp, size, sha256.
SignedMessage::Package knownPackage()
{
    return {"wiro", "core", "app", "2.0", 1765500000, 7, packageSha256};
}

// The changelog holds a line break, yet ofTexts still builds textsMessage, so breaks are refused
// only in package fields, not in hashed texts.
SignedMessage::Texts knownTexts()
{
    return {"Wiro core", "Faster start\nFewer reconnects", false};
}

} // namespace

// Lets QTest::addColumn and QFETCH carry a Package through QVariant in the line-break rows.
Q_DECLARE_METATYPE(SignedMessage::Package)

// The formats that the updater and the publisher's tools share, against fixed bytes: what
// earlier tools signed and stored files hold must read the same for ever.
class TestFormats : public QObject
{
    Q_OBJECT

private slots:
    void signedMessagesAreKnownBytes()
    {
        QCOMPARE(SignedMessage::ofPackage(knownPackage()), packageMessage);
        QCOMPARE(SignedMessage::ofTexts(knownPackage(), knownTexts()), textsMessage);
        // Turning on critical must change only the last line, the rest staying as in textsMessage.
        SignedMessage::Texts critical = knownTexts();
        critical.critical = true;
        QVERIFY(SignedMessage::ofTexts(knownPackage(), critical).endsWith("\ncritical=true\n"));
    }

    // The README tells publishers and other implementations what is signed: its list of the
    // messages' lines is the messages' own, in their order.
    void signedMessagesAreAsTheReadmeSays()
    {
        // The README sits one directory above the test sources; the two literals join into one
        // path.
        QFile readme(QStringLiteral(QT_TESTCASE_SOURCEDIR "/../README.md"));
        QVERIFY(readme.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(readme.readAll());
        const qsizetype start = text.indexOf(QStringLiteral("**What is signed**"));
        QVERIFY(start >= 0);
        // Cuts from the heading to the next top-level bold bullet; if none follows, indexOf gives
        // -1, the length goes negative, and mid then keeps the rest of the text.
        const QString said = text.mid(start, text.indexOf(QStringLiteral("\n- **"), start) - start);
        QStringList documented;
        // Takes each backticked key before its '='; a key the README names twice is kept once,
        // where it first appears.
        QRegularExpressionMatchIterator keys =
            QRegularExpression(QStringLiteral("`([a-z0-9-]+)=")).globalMatch(said);
        while (keys.hasNext()) {
            const QString key = keys.next().captured(1);
            if (!documented.contains(key))
                documented << key;
        }
        QStringList signedKeys;
        // mid(1) drops the tag line, which has no '='; the empty piece after the final '\n' is
        // skipped below.
        for (const QByteArray &line :
             SignedMessage::ofTexts(knownPackage(), knownTexts()).split('\n').mid(1)) {
            if (!line.isEmpty())
                signedKeys << QString::fromLatin1(line.left(line.indexOf('=')));
        }
        // QStringList equality also checks order, so the README must list the keys in the order
        // they are signed.
        QCOMPARE(documented, signedKeys);
        QVERIFY(said.contains(QLatin1String(SignedMessage::packageTag)));
        QVERIFY(said.contains(QLatin1String(SignedMessage::textsTag)));
    }

    // A value with a line break could pass for another field: nothing is signed.
    void lineBreaksAreNeverSigned_data()
    {
        QTest::addColumn<SignedMessage::Package>("package");
        // Each of '\n' and '\r' is tried in all four text fields, giving eight rows named by the
        // character code, 10 or 13.
        for (const char *breakChar : {"\n", "\r"}) {
            SignedMessage::Package fields = knownPackage();
            fields.project += breakChar;
            QTest::addRow("project, %d", int(*breakChar)) << fields;
            fields = knownPackage();
            // The break would smuggle in a second type line, which is why any break must empty the
            // message.
            fields.name = "core" + QByteArray(breakChar) + "type=plugin";
            QTest::addRow("name, %d", int(*breakChar)) << fields;
            fields = knownPackage();
            fields.type.prepend(breakChar);
            QTest::addRow("type, %d", int(*breakChar)) << fields;
            fields = knownPackage();
            fields.version += breakChar;
            QTest::addRow("version, %d", int(*breakChar)) << fields;
        }
    }

    void lineBreaksAreNeverSigned()
    {
        QFETCH(SignedMessage::Package, package);
        // An empty message is how both builders refuse a value.
        QVERIFY(SignedMessage::ofPackage(package).isEmpty());
        QVERIFY(SignedMessage::ofTexts(package, knownTexts()).isEmpty());
    }

    // The tools sign the known message to the stored bytes (Ed25519 is deterministic), and the
    // updater accepts the stored signatures, and nothing changed under them.
    void storedSignaturesVerify_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<bool>("accepted");
        // An empty field changes nothing, so only this row must be accepted.
        QTest::newRow("as signed") << QByteArray() << true;
        QTest::newRow("another version") << QByteArray("version") << false;
        QTest::newRow("another timestamp") << QByteArray("timestamp") << false;
        QTest::newRow("another changelog") << QByteArray("changelog") << false;
        QTest::newRow("critical") << QByteArray("critical") << false;
        QTest::newRow("signatures swapped") << QByteArray("swapped") << false;
    }

    void storedSignaturesVerify()
    {
        QFETCH(QByteArray, field);
        QFETCH(bool, accepted);
        QTemporaryDir keys;
        const QString secret = keys.filePath("update-key.secret");
        PackageSandbox::writeFile(secret, testSecretKey + '\n');
        QVERIFY(QFile::setPermissions(secret, QFile::ReadOwner | QFile::WriteOwner));
        PackageSandbox::writeFile(keys.filePath("core.zip"), packageBytes);
        PackageSigner signer;
        QVERIFY2(signer.loadSecretKey(secret), qPrintable(signer.errorString()));
        // Here critical is passed as the text "false", where SignedMessage::Texts holds a bool.
        const PackageSigner::Texts texts{"Wiro core", "Faster start\nFewer reconnects", "false"};
        PackageSigner::Seal seal;
        QVERIFY2(signer.seal(keys.filePath("core.zip"), "wiro", "core", "app", "2.0", 1765500000,
                             seal, &texts),
                 qPrintable(signer.errorString()));
        // Seven is the length of packageBytes.
        QCOMPARE(seal.size, qint64(7));
        QCOMPARE(seal.sha256, packageSha256);
        // Deterministic Ed25519 makes equality with the stored bytes a test of the message built
        // as well as of the key.
        QCOMPARE(seal.signature, storedSignature);
        QCOMPARE(seal.signatureOfTheText, storedSignatureOfTheTexts);

        QTemporaryDir installation;
        PackageSandbox::writeFile(installation.filePath("update-key.pub"), testPublicKey + '\n');
        const UpdateVerifier verifier = UpdateVerifier::load(installation.path(), {});
        QVERIFY(verifier.isActive());
        // With swapped set, each signature goes into the other's slot of the seal.
        const bool swapped = field == "swapped";
        const Update::Seal sealed{
            "7", packageSha256.toStdString(),
            (swapped ? storedSignatureOfTheTexts : storedSignature).toStdString(),
            (swapped ? storedSignature : storedSignatureOfTheTexts).toStdString()};
        // Each row alters exactly one signed input: version 2.1, timestamp plus one, the
        // changelog's second line dropped, or critical true.
        const Update update(
            "wiro", "core", "app", field == "version" ? "2.1" : "2.0", "Wiro core", "", "", "", "",
            field == "changelog" ? "Faster start" : "Faster start\nFewer reconnects",
            "http://127.0.0.1/core.zip", field == "critical",
            field == "timestamp" ? 1765500001 : 1765500000, sealed);
        const Problem refusal = verifier.refusal(update);
        // A Problem converts to true when the update is refused, so refusal and acceptance must
        // disagree on every row.
        QVERIFY2(bool(refusal) != accepted, qPrintable(refusal.description()));
        if (!accepted)
            QCOMPARE(refusal.description(),
                     QStringLiteral("The update Wiro core is not the one the publisher signed."));
    }

    // A key file written on any system reads the same: line endings, blank lines and blanks
    // around a key are no keys; anything else that is not a key spoils the file.
    void keyFiles_data()
    {
        QTest::addColumn<QByteArray>("text");
        // qMax below turns -1 into an expected zero keys, so an unreadable file reads as no keys
        // at all.
        QTest::addColumn<int>("keys"); // -1: unreadable
        const QByteArray key = testPublicKey;
        const QByteArray other = testSecretKey;
        QTest::newRow("one key") << key + "\n" << 1;
        QTest::newRow("no line end") << key << 1;
        QTest::newRow("CR LF") << key + "\r\n" << 1;
        QTest::newRow("CR LF, blank CR LF after") << key + "\r\n\r\n" << 1;
        QTest::newRow("blank lines and blanks around") << "\n  \n\t" + key + "  \n\n" << 1;
        QTest::newRow("two keys, CR LF") << key + "\r\n" + other + "\r\n" << 2;
        QTest::newRow("two keys, a blank line between") << key + "\n\n" + other + "\n" << 2;
        QTest::newRow("empty") << QByteArray() << -1;
        QTest::newRow("blank lines only") << QByteArray("\r\n\n \n") << -1;
        // A truncated Base64 key is not a key, and one such line spoils the whole file.
        QTest::newRow("a key cut short") << key.left(40) + "\n" << -1;
        QTest::newRow("a good key and a bad line") << key + "\nnot a key\n" << -1;
        QTest::newRow("a key with a comment") << key + " # the publisher\n" << -1;
    }

    void keyFiles()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, keys);
        QTemporaryDir directory;
        PackageSandbox::writeFile(directory.filePath("update-key.pub"), text);
        const QList<QByteArray> read = KeyFile::read(directory.filePath("update-key.pub"));
        // For "two keys, CR LF" the read size must be 2; for "empty" the expected -1 becomes 0.
        QCOMPARE(read.size(), qMax(keys, 0));
        if (keys > 0)
            QCOMPARE(read.first(), QByteArray::fromBase64(testPublicKey));
    }

    void entryNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "lib/libcore.so" << true;
        // "..so" is a name of its own, not the component "..", so it stays safe.
        QTest::newRow("dots in a name") << "lib/..so" << true;
        QTest::newRow("a directory") << "lib/" << true;
        QTest::newRow("climbing") << "../etc/passwd" << false;
        QTest::newRow("climbing inside") << "lib/../../x" << false;
        QTest::newRow("climbing at the end") << "lib/.." << false;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        QTest::newRow("backslash") << "lib\\..\\x" << false;
        // The NUL is built with QChar so that it sits inside the QString instead of ending a C
        // string.
        QTest::newRow("NUL") << QStringLiteral("lib/a") + QChar(u'\0') + QStringLiteral(".so")
                             << false;
    }

    void entryNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, safe);
        QCOMPARE(EntryName::isSafe(name), safe);
    }

    void reservedPrefixAndIdentity()
    {
        QCOMPARE(EntryName::reservedPrefix("wiro", "core", "app"), QStringLiteral("wiro_core_app"));
        const ComponentId core{"wiro", "core", "app"};
        // The '\n' separators keep the parts apart, so moving the "e" from "core" to "app", as
        // below, gives another key.
        QCOMPARE(core.key(), QStringLiteral("wiro\ncore\napp"));
        QCOMPARE(ComponentId::fromUtf8("wiro", "core", "app"), core);
        QVERIFY((ComponentId{"other", "core", "app"}) != core);
        QVERIFY((ComponentId{"wiro", "core", "plugin"}) != core);
        QVERIFY((ComponentId{"wiro", "cor", "eapp"}) != core);
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestFormats)
#include "tst_formats.moc"
