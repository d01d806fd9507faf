/*
 * Holds the nine strings that describe one component, set once at construction. The getters return
 * const references into the object, valid only while it lives. id() builds the identifier through
 * ComponentId::fromUtf8 from project, name and type only; the version and the descriptive fields
 * take no part in it.
 */
#pragma once

#include "formats/ComponentId.h"

#include <string>

// One installable piece of the messenger. The strings hold the bytes as the update server sent
// them (UTF-8); the record never interprets them.
class Component
{
public:
    Component(const std::string &aProject, const std::string &aName, const std::string &aType,
              const std::string &aVersion, const std::string &aDescription,
              const std::string &aCopyrights, const std::string &anAuthor,
              const std::string &aWebpage, const std::string &anEmail);

    const std::string &getProject() const { return project; }
    const std::string &getName() const { return name; }
    const std::string &getType() const { return type; }
    const std::string &getVersion() const { return version; }
    const std::string &getDescription() const { return description; }
    const std::string &getCopyrights() const { return copyrights; }
    const std::string &getAuthor() const { return author; }
    const std::string &getWebpage() const { return webpage; }
    const std::string &getEmail() const { return email; }
    ComponentId id() const { return ComponentId::fromUtf8(project, name, type); }

private:
    std::string project;
    std::string name;
    std::string type;
    std::string version;
    std::string description;
    std::string copyrights;
    std::string author;
    std::string webpage;
    std::string email;
};
