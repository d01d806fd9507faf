// wiro-publish: publishes a release into the release root that wiro-update-server serves.
#include "publisher/ReleasePublisher.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

// Publishing needs both --release ROOT and exactly one STAGING_DIR. It exits with 2 on a usage
// error, 1 when publishing fails and 0 when it succeeds.
int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Publishes the descriptions (*.release) and packages of STAGING_DIR, as wiro-package "
        "wrote and sealed them, as the release that wiro-update-server serves from ROOT, all at "
        "once: the packages are copied into ROOT (checked against their seals, never over a "
        "package of the same name with other bytes), the descriptions into ROOT/releases/r-*, "
        "and ROOT/current is switched to them by one rename. The release before stays for the "
        "clients it answered; older releases go, with the packages that no kept release "
        "names."));
    parser.addHelpOption();
    const QCommandLineOption release(QStringLiteral("release"),
                                     QStringLiteral("The release root the server serves."),
                                     QStringLiteral("ROOT"));
    parser.addOption(release);
    parser.addPositionalArgument(QStringLiteral("STAGING_DIR"),
                                 QStringLiteral("The release to publish."));
    parser.process(application);
    // A missing --release, or no staging directory or more than one, gives the usage line before
    // any publisher is made, so nothing in ROOT is touched.
    if (!parser.isSet(release) || parser.positionalArguments().size() != 1) {
        std::fprintf(stderr, "usage: wiro-publish --release ROOT STAGING_DIR\n");
        return 2;
    }
    ReleasePublisher publisher(parser.value(release));
    const bool published = publisher.publish(parser.positionalArguments().constFirst());
    // The report goes to standard output whether publish succeeded or not, so the steps done
    // before a failure are still listed. The error string then follows on standard error.
    for (const QString &line : publisher.report())
        std::printf("%s\n", qPrintable(line));
    if (!published) {
        std::fprintf(stderr, "wiro-publish: %s\n", qPrintable(publisher.errorString()));
        return 1;
    }
    return 0;
}
