/*
 * Copies the given project, name, type and version into the request.
 */
#include "Request.h"

Request::Request(const std::string &aProject, const std::string &aName, const std::string &aType,
                 const std::string &aVersion)
    : project(aProject), name(aName), type(aType), version(aVersion)
{
}
