#pragma once

#include <string>

// A file and the path it belongs to.
class PathInstruction
{
public:
    PathInstruction(const std::string &aFile, const std::string &aPath);

    const std::string &getFile() const { return file; }
    const std::string &getPath() const { return path; }

private:
    std::string file;
    std::string path;
};
