#pragma once

#include "catalogue/Component.h"

#include <map>
#include <string>

// The catalogue of installed components, unique by component key and kept in key order; it can
// be written to disk as the components file.
class ComponentsFile
{
public:
    // Keeps the component already stored under the same key.
    void addComponent(const Component &component);
    void removeComponent(const std::string &project, const std::string &name,
                         const std::string &type);
    const std::map<std::string, Component> &getComponents() const { return components; }

    // The components file as saved.
    std::string toXml() const;
    // Replaces the file at path as a whole: on failure the former file stays untouched.
    bool save(const std::string &path) const;

private:
    std::map<std::string, Component> components;
};
