#pragma once

#include <QHashFunctions>
#include <QString>

#include <string>

// What names a component, for the updater, the publisher and the server alike: its project,
// name and type. Two components are the same exactly when all three are.
struct ComponentId
{
    QString project;
    QString name;
    QString type;

    // From the bytes of the exchange (UTF-8), as the updater's records hold them.
    static ComponentId fromUtf8(const std::string &project, const std::string &name,
                                const std::string &type);

    // "project\nname\ntype": the component's key in the records of installed updates. No part
    // of an identity that is signed holds a line break, so the key is unambiguous.
    QString key() const;

    bool operator==(const ComponentId &other) const
    {
        return project == other.project && name == other.name && type == other.type;
    }
    bool operator!=(const ComponentId &other) const { return !(*this == other); }
    friend size_t qHash(const ComponentId &id, size_t seed = 0)
    {
        return qHashMulti(seed, id.project, id.name, id.type);
    }
};
