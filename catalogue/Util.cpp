#include "Util.h"

#include <QString>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace Util {

std::string generateComponentID(const std::string &project, const std::string &name,
                                const std::string &type)
{
    return project + name + type;
}

bool stringToUINT(const char *text, unsigned int *out)
{
    if (!text)
        return false;

    char *end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, 0);
    const bool overflowed = errno == ERANGE;
    if (*end != '\0')
        return false;

    const char *first = text;
    while (std::isspace(static_cast<unsigned char>(*first)))
        ++first;
    const bool negative = *first == '-';

    // strtoull negates a minus-signed magnitude in 64 bits; take the magnitude back to apply the
    // rules of a 32-bit unsigned long: saturate above its range, else negate modulo 2^32.
    const unsigned long long magnitude = negative ? 0 - parsed : parsed;
    constexpr unsigned long long max32 = UINT32_MAX;
    if (overflowed || magnitude > max32)
        *out = UINT32_MAX;
    else if (negative)
        *out = static_cast<unsigned int>((max32 + 1 - magnitude) & max32);
    else
        *out = static_cast<unsigned int>(magnitude);
    return true;
}

std::string escapeXml(const std::string &value)
{
    // Bytes that are not UTF-8 become U+FFFD on decoding; so do characters that no XML document
    // can hold, even as a reference.
    const QString text = QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'\'':
            escaped += QLatin1String("&apos;");
            break;
        case u'"':
            escaped += QLatin1String("&quot;");
            break;
        case u'&':
            escaped += QLatin1String("&amp;");
            break;
        case u'<':
            escaped += QLatin1String("&lt;");
            break;
        case u'>':
            escaped += QLatin1String("&gt;");
            break;
        // A reader turns these into blanks in attribute values, and a CR into a LF in texts.
        case u'\t':
            escaped += QLatin1String("&#9;");
            break;
        case u'\n':
            escaped += QLatin1String("&#10;");
            break;
        case u'\r':
            escaped += QLatin1String("&#13;");
            break;
        default:
            escaped += c.unicode() < 0x20 || c.unicode() == 0xfffe || c.unicode() == 0xffff
                           ? QChar(QChar::ReplacementCharacter)
                           : c;
        }
    }
    return escaped.toStdString();
}

} // namespace Util
