/*
 * Builds an update on top of its component data and can swap in the full package in place of the
 * delta.
 */
#include "Update.h"

Update::Update(const std::string &aProject, const std::string &aName, const std::string &aType,
               const std::string &aVersion, const std::string &aDescription,
               const std::string &aCopyrights, const std::string &anAuthor,
               const std::string &aWebpage, const std::string &anEmail,
               const std::string &aChangelog, const std::string &aLink, bool aCritical,
               unsigned int aTimestamp, const Seal &aSeal)
    : Component(aProject, aName, aType, aVersion, aDescription, aCopyrights, anAuthor, aWebpage,
                anEmail),
      changelog(aChangelog), link(aLink), critical(aCritical), timestamp(aTimestamp), seal(aSeal)
{
}

QString Update::displayName() const
{
    // An empty description falls back to the name, so description "" with name "x" shows "x".
    const std::string &shown = getDescription().empty() ? getName() : getDescription();
    return QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size()));
}

void Update::useFullPackage()
{
    link = fullPackage.link;
    seal = fullPackage.seal;
    // Clearing fullPackage after the swap leaves getFullPackage empty, as for an update that never
    // had one.
    fullPackage = FullPackage();
}
