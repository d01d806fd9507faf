/*
 * Constructs a Component by copying each of the nine strings into the field of the same name. No
 * checks or conversions take place.
 */
#include "Component.h"

Component::Component(const std::string &aProject, const std::string &aName,
                     const std::string &aType, const std::string &aVersion,
                     const std::string &aDescription, const std::string &aCopyrights,
                     const std::string &anAuthor, const std::string &aWebpage,
                     const std::string &anEmail)
    : project(aProject), name(aName), type(aType), version(aVersion), description(aDescription),
      copyrights(aCopyrights), author(anAuthor), webpage(aWebpage), email(anEmail)
{
}
