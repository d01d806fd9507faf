#pragma once

#include <string>

namespace Util {

// The key under which components and query requests are indexed: the three strings
// concatenated without a separator.
std::string generateComponentID(const std::string &project, const std::string &name,
                                const std::string &type);

// Parses text as strtoul() with base 0 does for a 32-bit unsigned long, but only when the whole
// text is consumed. Returns false, leaving out untouched, for null or for any leftover character.
bool stringToUINT(const char *text, unsigned int *out);

// Makes a UTF-8 value safe as an attribute value or element text of the XML texts that the
// catalogue writes, so that an XML reader reads back exactly the value: markup characters,
// blanks that readers would normalise (tab, line feed, carriage return) become references;
// characters that XML cannot carry at all (other control characters, bytes that are not UTF-8)
// become U+FFFD.
std::string escapeXml(const std::string &value);

} // namespace Util
