// The release server's reading of a query: whatever the bytes, the answer is one well-formed XML
// document whose requests are those of the query.
#include "fuzz/ReleaseFixture.h"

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
    return 0;
}
