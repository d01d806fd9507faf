/*
 * Keeps installed components in a map keyed by concatenated project, name and type, and turns them
 * into the components file. addComponent and removeComponent edit the map by that key; toXml walks
 * it in key order and escapes every value; save writes that text through a QSaveFile, which
 * replaces the file only on commit.
 */
#include "ComponentsFile.h"

#include "catalogue/Util.h"

#include <QFile>
#include <QSaveFile>

void ComponentsFile::addComponent(const Component &component)
{
    // emplace does nothing when the key already exists, so a second component with the same
    // project, name and type is dropped, not merged.
    components.emplace(
        Util::generateComponentID(component.getProject(), component.getName(), component.getType()),
        component);
}

void ComponentsFile::removeComponent(const std::string &project, const std::string &name,
                                     const std::string &type)
{
    components.erase(Util::generateComponentID(project, name, type));
}

std::string ComponentsFile::toXml() const
{
    using Util::escapeXml;
    std::string xml = "<components>\n";
    for (const auto &entry : components) {
        const Component &c = entry.second;
        xml += "<component project='" + escapeXml(c.getProject()) + "' name='" +
               escapeXml(c.getName()) + "' type='" + escapeXml(c.getType()) + "' version='" +
               escapeXml(c.getVersion()) + "'>\n";
        xml += "<description>" + escapeXml(c.getDescription()) + "</description>\n";
        xml += "<copyrights>" + escapeXml(c.getCopyrights()) + "</copyrights>\n";
        xml += "<author>" + escapeXml(c.getAuthor()) + "</author>\n";
        xml += "<webpage>" + escapeXml(c.getWebpage()) + "</webpage>\n";
        xml += "<email>" + escapeXml(c.getEmail()) + "</email>\n";
        xml += "</component>";
    }
    xml += "</components>";
    return xml;
}

bool ComponentsFile::save(const std::string &path) const
{
    QSaveFile file(QFile::decodeName(path.c_str()));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const std::string xml = toXml();
    // A short write returns before commit, so the QSaveFile destructor discards its temporary file
    // and the old file stays as it was.
    if (file.write(xml.data(), static_cast<qint64>(xml.size())) != static_cast<qint64>(xml.size()))
        return false;
    return file.commit();
}
