/*
 * Turns the UTF-8 fields of the records into a ComponentId and joins its three parts into a single
 * line-separated key.
 */
#include "ComponentId.h"

ComponentId ComponentId::fromUtf8(const std::string &project, const std::string &name,
                                  const std::string &type)
{
    return {QString::fromStdString(project), QString::fromStdString(name),
            QString::fromStdString(type)};
}

QString ComponentId::key() const
{
    return project + u'\n' + name + u'\n' + type;
}
