// wiro-package: builds an update package from a directory.
#include "tools/PackageBuilder.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Builds an update package of the Wiro messenger from SOURCE_DIR: every file below it is "
        "added at its relative path, with a manifest named after the archive."));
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
    parser.addOptions({project, name, type, out, remove});
    parser.addPositionalArgument(QStringLiteral("SOURCE_DIR"),
                                 QStringLiteral("The files of the package."));
    parser.process(application);

    if (parser.positionalArguments().size() != 1 || !parser.isSet(project) || !parser.isSet(name) ||
        !parser.isSet(type) || !parser.isSet(out)) {
        std::fprintf(stderr, "usage: wiro-package --project P --name N --type app|plugin "
                             "--out DIR/N.zip [--remove RELPATH ...] SOURCE_DIR\n");
        return 2;
    }
    PackageBuilder builder;
    builder.project = parser.value(project);
    builder.name = parser.value(name);
    builder.type = parser.value(type);
    builder.output = parser.value(out);
    builder.removals = parser.values(remove);
    builder.sourceDir = parser.positionalArguments().first();
    if (!builder.build()) {
        std::fprintf(stderr, "wiro-package: %s\n", qPrintable(builder.errorString()));
        return 1;
    }
    return 0;
}
