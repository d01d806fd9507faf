// The components file and the update query written from arbitrary values: both are well-formed
// XML, and an XML reader reads back every value (with U+FFFD for what XML cannot carry).
// The input is a sequence of values, each a length byte followed by that many bytes.
#include "catalogue/ComponentsFile.h"
#include "catalogue/KaUpdaterClient.h"

#include <QString>
#include <QXmlStreamReader>

#include <cstdint>
#include <cstdlib>

namespace {

std::string nextValue(const std::uint8_t *&data, const std::uint8_t *end)
{
    if (data == end)
        return {};
    const std::size_t announced = *data;
    ++data;
    const std::size_t length = std::min(announced, static_cast<std::size_t>(end - data));
    std::string value(reinterpret_cast<const char *>(data), length);
    data += length;
    return value;
}

QString readBack(const std::string &value)
{
    QString text = QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
    for (QChar &c : text) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r') || u == 0xfffe || u == 0xffff)
            c = QChar(QChar::ReplacementCharacter);
    }
    return text;
}

// Every attribute value and every text of the leaf elements, in document order.
QStringList valuesOf(const QByteArray &xml)
{
    QXmlStreamReader reader(xml);
    QStringList values;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        for (const QXmlStreamAttribute &attribute : reader.attributes())
            values << attribute.value().toString();
        const QStringView name = reader.name();
        if (name != u"components" && name != u"component" && name != u"update")
            values << reader.readElementText();
    }
    if (reader.hasError())
        std::abort();
    return values;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::uint8_t *end = data + size;
    std::string v[9];
    for (std::string &value : v)
        value = nextValue(data, end);

    ComponentsFile file;
    file.addComponent(Component(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]));
    const QStringList written = valuesOf(QByteArray::fromStdString(file.toXml()));
    const QStringList expected{readBack(v[0]), readBack(v[1]), readBack(v[2]),
                               readBack(v[3]), readBack(v[4]), readBack(v[5]),
                               readBack(v[6]), readBack(v[7]), readBack(v[8])};
    if (written != expected)
        std::abort();

    KaUpdaterClient client;
    client.addRequest(v[0], v[1], v[2], v[3]);
    const QByteArray query = QByteArray::fromStdString(client.getQuery());
    if (!query.startsWith("<s>") || !query.endsWith("</s>"))
        std::abort();
    // Empty project, name and type are left out of the query.
    QStringList expectedRequest;
    for (int i = 0; i < 3; ++i) {
        if (!v[i].empty())
            expectedRequest << readBack(v[i]);
    }
    expectedRequest << readBack(v[3]);
    if (valuesOf(query.mid(3, query.size() - 7)) != expectedRequest)
        std::abort();
    return 0;
}
