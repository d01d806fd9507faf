#include "Util.h"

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
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        switch (c) {
        case '\'':
            escaped += "&apos;";
            break;
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

} // namespace Util
