#pragma once

#include <string>

// One entry of the update query: an installed component and its version.
class Request
{
public:
    Request(const std::string &aProject, const std::string &aName, const std::string &aType,
            const std::string &aVersion);

    const std::string &getProject() const { return project; }
    const std::string &getName() const { return name; }
    const std::string &getType() const { return type; }
    const std::string &getVersion() const { return version; }

private:
    std::string project;
    std::string name;
    std::string type;
    std::string version;
};
