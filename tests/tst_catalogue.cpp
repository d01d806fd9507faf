/*
 * Checks the catalogue records and the XML they produce, down to the byte. Components and requests
 * are written in order of their key, which is the concatenation of project, name and type, and a
 * later entry with an existing key is dropped. Result keeps the addresses of the request and
 * updates it is given. A table fixes how Util parses unsigned numbers, including saturation and
 * wrap-around. The escaping test reads both XML texts back with QXmlStreamReader.
 */
#include "catalogue/ComponentsFile.h"
#include "catalogue/FileInstruction.h"
#include "catalogue/KaUpdaterClient.h"
#include "catalogue/PathInstruction.h"
#include "catalogue/Request.h"
#include "catalogue/Result.h"
#include "catalogue/Update.h"
#include "catalogue/Util.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <memory>

namespace {

Component component(const std::string &project, const std::string &name, const std::string &type,
                    const std::string &version = "1")
{
    return Component(project, name, type, version, "", "", "", "", "");
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A missing file yields a marker rather than empty bytes, so it can never equal an expected
    // empty text.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

class TestCatalogue : public QObject
{
    Q_OBJECT

private slots:
    void updateKeepsEveryField()
    {
        const Update update("p", "n", "app", "2.0", "desc", "(c)", "me", "http://w", "e@w", "log",
                            "http://h/n.zip", true, 77u);
        QCOMPARE(update.getProject(), "p");
        QCOMPARE(update.getName(), "n");
        QCOMPARE(update.getType(), "app");
        QCOMPARE(update.getVersion(), "2.0");
        QCOMPARE(update.getDescription(), "desc");
        QCOMPARE(update.getCopyrights(), "(c)");
        QCOMPARE(update.getAuthor(), "me");
        QCOMPARE(update.getWebpage(), "http://w");
        QCOMPARE(update.getEmail(), "e@w");
        QCOMPARE(update.getChangelog(), "log");
        QCOMPARE(update.getLink(), "http://h/n.zip");
        QVERIFY(update.isCritical());
        QCOMPARE(update.getTimestamp(), 77u);
    }

    void copyOutlivesItsSource()
    {
        auto source = std::make_unique<Update>("p", "n", "app", "1", "d", "c", "a", "w", "e", "log",
                                               "link", false, 1u);
        // The copy is read after its source is destroyed, so any field still pointing into the
        // source would fail here.
        const Update copy = *source;
        source.reset();
        QCOMPARE(copy.getName(), "n");
        QCOMPARE(copy.getChangelog(), "log");
        QCOMPARE(copy.getLink(), "link");
    }

    void componentKey_data()
    {
        QTest::addColumn<QByteArray>("project");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("key");
        // Keys are plain concatenation: the last two rows give different triples the same key
        // abcd, and the all-empty triple gives an empty key.
        QTest::newRow("plain") << QByteArray("wiro") << QByteArray("core") << QByteArray("app")
                               << QByteArray("wirocoreapp");
        QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("ab c d") << QByteArray("ab") << QByteArray("c") << QByteArray("d")
                                << QByteArray("abcd");
        QTest::newRow("a bc d") << QByteArray("a") << QByteArray("bc") << QByteArray("d")
                                << QByteArray("abcd");
    }

    void componentKey()
    {
        QFETCH(QByteArray, project);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, key);
        QCOMPARE(Util::generateComponentID(project.toStdString(), name.toStdString(),
                                           type.toStdString()),
                 key.toStdString());
    }

    void stringToUINT_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<uint>("value");
        // Outcomes of the rows: empty text parses as 0. A 0x or 0X prefix means hexadecimal and a
        // leading 0 means octal, so 010 is 8 and 08 is refused. Values above 32 bits saturate at
        // 4294967295. A minus sign wraps modulo 2^32, so -5 becomes 4294967296 - 5 = 4294967291,
        // though -4294967296 saturates too. Anything after the digits, or no digits at all, is
        // refused.
        QTest::newRow("empty") << QByteArray("") << true << 0u;
        QTest::newRow("decimal") << QByteArray("42") << true << 42u;
        QTest::newRow("hexadecimal") << QByteArray("0x1F") << true << 31u;
        QTest::newRow("hexadecimal capital X") << QByteArray("0X1f") << true << 31u;
        QTest::newRow("octal") << QByteArray("010") << true << 8u;
        QTest::newRow("leading blanks") << QByteArray("  7") << true << 7u;
        QTest::newRow("plus sign") << QByteArray("+7") << true << 7u;
        QTest::newRow("largest") << QByteArray("4294967295") << true << 4294967295u;
        QTest::newRow("one above the range") << QByteArray("4294967296") << true << 4294967295u;
        QTest::newRow("far above 64 bits")
            << QByteArray("99999999999999999999999") << true << 4294967295u;
        QTest::newRow("minus one") << QByteArray("-1") << true << 4294967295u;
        QTest::newRow("minus five") << QByteArray("-5") << true << 4294967291u;
        QTest::newRow("minus zero") << QByteArray("-0") << true << 0u;
        QTest::newRow("minus above the range") << QByteArray("-4294967296") << true << 4294967295u;
        QTest::newRow("trailing blank") << QByteArray("12 ") << false << 0u;
        QTest::newRow("trailing letter") << QByteArray("12a") << false << 0u;
        QTest::newRow("bad octal digit") << QByteArray("08") << false << 0u;
        QTest::newRow("blanks only") << QByteArray("  ") << false << 0u;
        QTest::newRow("sign only") << QByteArray("-") << false << 0u;
    }

    void stringToUINT()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, parsed);
        QFETCH(uint, value);
        // A sentinel that no row expects, to show that a refused text leaves the output untouched.
        const unsigned int untouched = 12345u;
        unsigned int out = untouched;
        QCOMPARE(Util::stringToUINT(text.constData(), &out), parsed);
        QCOMPARE(out, parsed ? value : untouched);
    }

    void stringToUINTRefusesNull()
    {
        unsigned int out = 5u;
        QVERIFY(!Util::stringToUINT(nullptr, &out));
        QCOMPARE(out, 5u);
    }

    void componentsFileBytes()
    {
        ComponentsFile file;
        // Added b first, yet written a first: the output follows the keys ayapp and bxplugin, not
        // the order of adding.
        file.addComponent(Component("b", "x", "plugin", "3", "D", "C", "A", "W", "E"));
        file.addComponent(component("a", "y", "app"));
        file.addComponent(component("a", "y", "app", "2")); // same key: the first stays
        // The byte layout uses single-quoted attributes and a newline after each opening tag, with
        // none between one closing component and the next opening one.
        QCOMPARE(QByteArray::fromStdString(file.toXml()),
                 QByteArray("<components>\n"
                            "<component project='a' name='y' type='app' version='1'>\n"
                            "<description></description>\n"
                            "<copyrights></copyrights>\n"
                            "<author></author>\n"
                            "<webpage></webpage>\n"
                            "<email></email>\n"
                            "</component><component project='b' name='x' type='plugin' "
                            "version='3'>\n"
                            "<description>D</description>\n"
                            "<copyrights>C</copyrights>\n"
                            "<author>A</author>\n"
                            "<webpage>W</webpage>\n"
                            "<email>E</email>\n"
                            "</component></components>"));
    }

    void componentsFileOfNothing()
    {
        // With no components only the wrapper remains, still split by one newline.
        QCOMPARE(QByteArray::fromStdString(ComponentsFile().toXml()),
                 QByteArray("<components>\n</components>"));
    }

    // Whatever a value holds, both texts stay well-formed and an XML reader reads back the
    // value, with U+FFFD for what XML cannot carry.
    void valuesReadBackExactly_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("readBack");
        QTest::newRow("markup") << QByteArray("O'Neil & \"<Co>\"") << "O'Neil & \"<Co>\"";
        QTest::newRow("end of a CDATA section") << QByteArray("a]]>b") << "a]]>b";
        // A conforming reader turns tabs and line breaks in attribute values into spaces, and CR
        // LF into LF in text, so these come back only if they are written as character references.
        QTest::newRow("blanks a reader would normalise")
            << QByteArray("a\tb\nc\r\nd") << "a\tb\nc\r\nd";
        QTest::newRow("non-ASCII") << QByteArray("Zażółć") << "Zażółć";
        // U+0001 is not a character XML 1.0 allows, so the expected reading has U+FFFD in its
        // place.
        QTest::newRow("control character") << QByteArray("a\x01"
                                                         "b")
                                           << "a\ufffdb";
        QTest::newRow("not UTF-8") << QByteArray("a\xbe") << "a\ufffd";
    }

    void valuesReadBackExactly()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, readBack);
        const std::string v = value.toStdString();
        ComponentsFile file;
        // Every field of the component and of the request gets the same value, so every value read
        // back must match the row.
        file.addComponent(Component(v, v, v, v, v, v, v, v, v));
        KaUpdaterClient client;
        client.addRequest(v, v, v, v);
        const QByteArray query = QByteArray::fromStdString(client.getQuery());
        // The length is size minus 7 because the 3 bytes of the opening wrapper and the 4 of the
        // closing one both go.
        const QByteArray queryDocument = query.mid(3, query.size() - 7); // without <s> and </s>

        for (const QByteArray &xml : {QByteArray::fromStdString(file.toXml()), queryDocument}) {
            QXmlStreamReader reader(xml);
            QStringList values;
            while (!reader.atEnd()) {
                if (reader.readNext() == QXmlStreamReader::StartElement) {
                    for (const QXmlStreamAttribute &attribute : reader.attributes())
                        values << attribute.value().toString();
                    // Container elements hold only child elements, so only leaf elements such as
                    // description are read as text. Attributes are gathered from every element.
                    if (reader.name() != QStringLiteral("components") &&
                        reader.name() != QStringLiteral("component") &&
                        reader.name() != QStringLiteral("update"))
                        values << reader.readElementText();
                }
            }
            QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
            // Guards against a document that parses but carries no values, which would pass the
            // loop without checking anything.
            QVERIFY(!values.isEmpty());
            for (const QString &read : std::as_const(values))
                QCOMPARE(read, readBack);
        }
    }

    void removeComponent()
    {
        ComponentsFile file;
        file.addComponent(component("p", "n", "app"));
        file.addComponent(component("p", "m", "app"));
        // The second removal names no stored key and changes nothing.
        file.removeComponent("p", "n", "app");
        file.removeComponent("p", "missing", "app");
        QCOMPARE(file.getComponents().size(), size_t(1));
        QCOMPARE(file.getComponents().begin()->second.getName(), "m");
    }

    void saveReplacesTheFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("components.xml"));
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        // The old file is far longer than the new XML, so equal contents afterwards show that no
        // tail of it survives.
        old.write(QByteArray(4096, 'x'));
        old.close();

        ComponentsFile file;
        file.addComponent(component("p", "n", "app"));
        QVERIFY(file.save(QFile::encodeName(path).toStdString()));
        QCOMPARE(readFile(path), QByteArray::fromStdString(file.toXml()));
    }

    void saveFailures_data()
    {
        QTest::addColumn<QString>("relativePath");
        QTest::newRow("missing directory") << QStringLiteral("no/such/dir/components.xml");
        QTest::newRow("directory in the way") << QStringLiteral("taken");
    }

    void saveFailures()
    {
        QFETCH(QString, relativePath);
        QTemporaryDir dir;
        // Made for every row. In the second row the target path is this directory itself.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("taken")));
        ComponentsFile file;
        file.addComponent(component("p", "n", "app"));
        // save creates no missing directories, and it reports failure rather than writing over a
        // directory.
        QVERIFY(!file.save(QFile::encodeName(dir.filePath(relativePath)).toStdString()));
    }

    void queryBytes()
    {
        KaUpdaterClient client;
        client.addRequest("b", "x", "app", "1");
        client.addRequest("a", "y", "app", "2");
        client.addRequest("", "", "", "1");
        client.addRequest("a", "y", "app", "3"); // same key: the first stays
        // The all-empty triple has the empty key and comes first, then ayapp, then bxapp. Its
        // empty project, name and type attributes are left out, while version stays.
        QCOMPARE(QByteArray::fromStdString(client.getQuery()),
                 QByteArray("<s><update>"
                            "<component version='1' />"
                            "<component project='a' name='y' type='app' version='2' />"
                            "<component project='b' name='x' type='app' version='1' />"
                            "</update></s>"));
    }

    void queryOfNothing()
    {
        QCOMPARE(QByteArray::fromStdString(KaUpdaterClient().getQuery()),
                 QByteArray("<s><update></update></s>"));
    }

    void queryFromComponentsFile()
    {
        ComponentsFile file;
        file.addComponent(component("q", "n", "plugin", "9"));
        file.addComponent(component("p", "n", "app", ""));
        KaUpdaterClient client;
        client.addRequest("q", "n", "plugin", "1"); // already requested: keeps version 1
        client.addRequest(file);
        // The key pnapp sorts before qnplugin, and p's empty version is still written as
        // version=''.
        QCOMPARE(QByteArray::fromStdString(client.getQuery()),
                 QByteArray("<s><update>"
                            "<component project='p' name='n' type='app' version='' />"
                            "<component project='q' name='n' type='plugin' version='1' />"
                            "</update></s>"));
    }

    void resultRefersToItsRecords()
    {
        const Request request("p", "n", "app", "1");
        const Update first("p", "n", "app", "2", "", "", "", "", "", "", "l", false, 0u);
        const Update second("p", "n", "app", "3", "", "", "", "", "", "", "l", false, 0u);
        Result result(request);
        result.addUpdate(first);
        result.addUpdate(second);
        // Result stores addresses, not copies, so the request and updates must outlive it.
        QCOMPARE(&result.getRequest(), &request);
        QCOMPARE(result.getUpdates().size(), size_t(2));
        QCOMPARE(result.getUpdates()[0], &first);
        QCOMPARE(result.getUpdates()[1], &second);
    }

    void instructionRecords()
    {
        const FileInstruction file(FileInstruction::Remove, "x.so", "lib");
        QCOMPARE(file.getType(), FileInstruction::Remove);
        QCOMPARE(file.getFilename(), "x.so");
        QCOMPARE(file.getPath(), "lib");
        const PathInstruction path("x.so", "lib");
        QCOMPARE(path.getFile(), "x.so");
        QCOMPARE(path.getPath(), "lib");
    }
};

// GUI-less main: nothing here needs a widget application.
QTEST_GUILESS_MAIN(TestCatalogue)
#include "tst_catalogue.moc"
