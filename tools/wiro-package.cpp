// wiro-package: builds an update package from a directory.
#include "formats/PatchFormat.h"
#include "publisher/PackageBuilder.h"
#include "publisher/PackageSigner.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <QDateTime>
#include <QFileInfo>

#include <cstdio>

// Runs one of two jobs: with --generate-key it only writes a key pair; otherwise it builds a
// package from SOURCE_DIR and, with --sign, seals it into its description file. It exits with 0 on
// success, 1 when the key, the build or the seal fails, and 2 for wrong or missing arguments.
int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Builds an update package of the Wiro messenger from SOURCE_DIR: every file below it is "
        "added at its relative path, with a manifest named after the archive. With --sign, "
        "seals it for the updaters that hold the publisher's key: its description file beside "
        "it (N.release for N.zip) gets the version, timestamp, size, SHA-256 and signature.\n"
        "With --from, builds a delta package instead: only the files that differ from the "
        "version that PREVIOUS_DIR holds, and the removal of the files that only it has; "
        "signed, its own description gets from=V of --from-version, and the update server "
        "offers it to installations of that version. With --patches, a changed file travels as a "
        "binary patch where that is smaller; such a delta goes only to updaters that ask for "
        "patches.\n"
        "wiro-package --generate-key DIR makes a key pair: DIR/update-key.secret (keep it "
        "secret) and DIR/update-key.pub (beside the updater, or built in)."));
    parser.addHelpOption();
    const QCommandLineOption project(QStringLiteral("project"), QStringLiteral("Project."),
                                     QStringLiteral("P"));
    const QCommandLineOption name(QStringLiteral("name"), QStringLiteral("Component name."),
                                  QStringLiteral("N"));
    const QCommandLineOption type(QStringLiteral("type"), QStringLiteral("app or plugin."),
                                  QStringLiteral("TYPE"));
    const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("The archive, DIR/N.zip."),
                                 QStringLiteral("FILE"));
    const QCommandLineOption remove(QStringLiteral("remove"),
                                    QStringLiteral("A path the package removes; repeatable."),
                                    QStringLiteral("RELPATH"));
    const QCommandLineOption generateKey(
        QStringLiteral("generate-key"), QStringLiteral("Make a key pair in DIR, and nothing else."),
        QStringLiteral("DIR"));
    const QCommandLineOption sign(QStringLiteral("sign"),
                                  QStringLiteral("Seal the package with this secret key."),
                                  QStringLiteral("SECRET_KEY"));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("The update's version, with --sign."),
                                     QStringLiteral("V"));
    const QCommandLineOption timestamp(
        QStringLiteral("timestamp"),
        QStringLiteral("The update's timestamp, with --sign (default: now, in seconds since "
                       "1970); an updater refuses updates older than the one it installed."),
        QStringLiteral("T"));
    const QCommandLineOption futureTimestamp(
        QStringLiteral("allow-future-timestamp"),
        QStringLiteral("Sign with a --timestamp more than a day ahead of this machine's clock. "
                       "Updaters refuse every later update of the component signed with an "
                       "earlier timestamp by the same key."));
    const QCommandLineOption from(
        QStringLiteral("from"),
        QStringLiteral("Build a delta package from the tree of the version it updates."),
        QStringLiteral("PREVIOUS_DIR"));
    const QCommandLineOption fromVersion(
        QStringLiteral("from-version"),
        QStringLiteral("With --from and --sign: the version that the delta updates."),
        QStringLiteral("V"));
    const QCommandLineOption patches(
        QStringLiteral("patches"),
        QStringLiteral(
            "With --from: carry changed files as binary patches where that is smaller."));
    parser.addOptions({project, name, type, out, remove, generateKey, sign, version, timestamp,
                       futureTimestamp, from, fromVersion, patches});
    parser.addPositionalArgument(QStringLiteral("SOURCE_DIR"),
                                 QStringLiteral("The files of the package."));
    // process() handles --help and rejects unknown options before any option is read.
    parser.process(application);

    // --generate-key is handled before everything else, so any other options given with it are
    // ignored.
    if (parser.isSet(generateKey)) {
        if (const Problem problem = PackageSigner::generateKeyPair(parser.value(generateKey))) {
            // A Problem that tests true is a failure, and its description goes to standard error.
            std::fprintf(stderr, "wiro-package: %s\n", qPrintable(problem.description()));
            return 1;
        }
        std::printf("key pair written: %s/update-key.secret (keep it secret), "
                    "%s/update-key.pub\n",
                    qPrintable(parser.value(generateKey)), qPrintable(parser.value(generateKey)));
        return 0;
    }

    PackageSigner signer;
    // Stays true when no --timestamp is given, so the default of now passes the check below.
    bool timestampRead = true;
    // The current time is also taken for unsigned builds, where the value goes unused.
    const qint64 seconds = parser.isSet(timestamp)
                               ? parser.value(timestamp).toLongLong(&timestampRead)
                               : QDateTime::currentSecsSinceEpoch();
    if (parser.isSet(sign)) {
        // The timestamp is later cast to unsigned int, so it must lie between 0 and 4294967295;
        // text that is not a number fails through timestampRead.
        if (!parser.isSet(version) || !timestampRead || seconds < 0 || seconds > 0xffffffffLL) {
            std::fprintf(stderr, "wiro-package: --sign needs --version V, and a --timestamp of "
                                 "0 to 4294967295\n");
            return 2;
        }
        // A timestamp signed too far ahead (a typo, a signing machine's clock) would lock out
        // every later genuine update of the component.
        constexpr qint64 day = 24 * 60 * 60;
        // With the clock at 1000000, any timestamp above 1086400 is refused unless
        // --allow-future-timestamp is given.
        if (seconds > QDateTime::currentSecsSinceEpoch() + day && !parser.isSet(futureTimestamp)) {
            std::fprintf(stderr,
                         "wiro-package: the timestamp %lld is more than a day ahead of this "
                         "machine's clock; updaters would refuse every later update of %s signed "
                         "with an earlier one. Check the clock, or give "
                         "--allow-future-timestamp.\n",
                         static_cast<long long>(seconds), qPrintable(parser.value(name)));
            return 2;
        }
        // The key is loaded before the usage check and the build, so a bad key fails before any
        // archive is written.
        if (!signer.loadSecretKey(parser.value(sign))) {
            std::fprintf(stderr, "wiro-package: %s\n", qPrintable(signer.errorString()));
            return 1;
        }
    }

    // --from-version must be given exactly when both --from and --sign are: --from with --sign but
    // no --from-version is refused, and so is --from-version without --sign. --patches needs
    // --from.
    if (parser.positionalArguments().size() != 1 || !parser.isSet(project) || !parser.isSet(name) ||
        !parser.isSet(type) || !parser.isSet(out) ||
        parser.isSet(fromVersion) != (parser.isSet(from) && parser.isSet(sign)) ||
        (parser.isSet(patches) && !parser.isSet(from))) {
        std::fprintf(stderr, "usage: wiro-package --project P --name N --type app|plugin "
                             "--out DIR/N.zip [--remove RELPATH ...] [--from PREVIOUS_DIR "
                             "[--patches]] "
                             "[--sign SECRET_KEY --version V [--from-version V] [--timestamp T "
                             "[--allow-future-timestamp]]] SOURCE_DIR\n"
                             "       wiro-package --generate-key DIR\n"
                             "--from-version goes with --from and --sign, and only with both.\n");
        return 2;
    }
    // The builder gets every setting before build(); an absent --from leaves previousDir empty.
    PackageBuilder builder;
    builder.project = parser.value(project);
    builder.name = parser.value(name);
    builder.type = parser.value(type);
    builder.output = parser.value(out);
    builder.removals = parser.values(remove);
    builder.previousDir = parser.value(from);
    builder.patches = parser.isSet(patches);
    builder.sourceDir = parser.positionalArguments().first();
    if (!builder.build()) {
        std::fprintf(stderr, "wiro-package: %s\n", qPrintable(builder.errorString()));
        return 1;
    }
    // Unsigned packages end here, reporting only the archive's size.
    if (!parser.isSet(sign)) {
        std::printf("package %s: %lld bytes\n", qPrintable(builder.output),
                    static_cast<long long>(QFileInfo(builder.output).size()));
        return 0;
    }
    // The range check above ensures the cast keeps the timestamp's value. The from-version is
    // empty unless --from-version was given, and the patch format's name is passed only when
    // patches were asked for, with an empty string otherwise.
    if (!signer.sealRelease(builder.output, builder.project, builder.name, builder.type,
                            parser.value(version), static_cast<unsigned int>(seconds),
                            parser.value(fromVersion),
                            builder.patches ? QLatin1String(PatchFormat::name) : QString())) {
        std::fprintf(stderr, "wiro-package: %s\n", qPrintable(signer.errorString()));
        return 1;
    }
    // The seal just written is read back for the report; constData() gives sha256 as a terminated
    // byte string for printf.
    const PackageSigner::Seal &sealed = signer.releaseSeal();
    std::printf("package %s: %lld bytes, sha256 %s, signed\n"
                "description %s: version %s, timestamp %lld\n",
                qPrintable(builder.output), static_cast<long long>(sealed.size),
                sealed.sha256.constData(), qPrintable(signer.descriptionFile()),
                qPrintable(parser.value(version)), static_cast<long long>(seconds));
    return 0;
}
