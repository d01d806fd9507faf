// The release server's reading of a query: whatever the bytes, the answer is one well-formed XML
// document, and the quick reading of plain queries agrees with the XML reader's on every input.
#include "fuzz/ReleaseFixture.h"
#include "server/ReleaseQuery.h"

#include <QXmlStreamReader>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray query(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QByteArray answer = ReleaseFixture::instance().server().answer(query);
    QXmlStreamReader reader(answer);
    while (!reader.atEnd())
        reader.readNext();
    if (reader.hasError())
        std::abort();

    const qsizetype start = query.indexOf("<s>");
    const qsizetype end = query.lastIndexOf("</s>");
    if (start >= 0 && end >= start && query.size() <= ReleaseQuery::longestQuery &&
        ReleaseQuery::components(query) !=
            ReleaseQuery::readDocument(QByteArrayView(query).sliced(start + 3, end - start - 3)))
        std::abort();
    return 0;
}
