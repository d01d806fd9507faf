// The release server's reading of an HTTP request head: whatever the bytes, the answer is a
// status line with headers, and any body is a stretch of a file inside the release directory.
#include "fuzz/ReleaseFixture.h"

#include <QFileInfo>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const ReleaseFixture &fixture = ReleaseFixture::instance();
    const QByteArray head(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const ReleaseServer::HttpResponse response = fixture.server().respond(head);
    if (!response.head.startsWith("HTTP/1.1 ") || !response.head.endsWith("\r\n\r\n"))
        std::abort();
    if (response.file.isEmpty())
        return 0;
    const QString prefix = fixture.canonicalReleaseDir() + u'/';
    const qint64 fileSize = QFileInfo(response.file).size();
    if (!response.file.startsWith(prefix) || response.offset < 0 || response.length < 0 ||
        response.offset + response.length > fileSize ||
        !response.head.contains("Content-Length: " + QByteArray::number(response.length) + "\r\n"))
        std::abort();
    return 0;
}
