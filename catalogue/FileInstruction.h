#pragma once

#include <cstdint>
#include <string>

// One instruction of a package about a file: what to do with the file name in the path.
class FileInstruction
{
public:
    enum type_e : std::int32_t { Add, Remove, Keep };

    FileInstruction(type_e aType, const std::string &aFilename, const std::string &aPath);

    type_e getType() const { return type; }
    const std::string &getFilename() const { return filename; }
    const std::string &getPath() const { return path; }

private:
    type_e type;
    std::string filename;
    std::string path;
};
