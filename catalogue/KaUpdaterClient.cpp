/*
 * Collects update requests in a map keyed like the components catalogue, and prints them as the
 * update query. Both addRequest forms use the same key, so a request taken from a ComponentsFile
 * never duplicates one added by hand. getQuery walks the map in key order.
 */
#include "KaUpdaterClient.h"

#include "catalogue/ComponentsFile.h"
#include "catalogue/Util.h"
#include "formats/ExchangeNames.h"

void KaUpdaterClient::addRequest(const std::string &project, const std::string &name,
                                 const std::string &type, const std::string &version)
{
    const std::string key = Util::generateComponentID(project, name, type);
    // The first request for a key wins, and a later one with another version is ignored.
    if (requests.count(key) == 0)
        requests.emplace(key, std::make_unique<Request>(project, name, type, version));
}

void KaUpdaterClient::addRequest(const ComponentsFile &components)
{
    for (const auto &entry : components.getComponents()) {
        const Component &c = entry.second;
        addRequest(c.getProject(), c.getName(), c.getType(), c.getVersion());
    }
}

std::string KaUpdaterClient::getQuery() const
{
    const auto attribute = [](const char *name, const std::string &value) {
        return std::string(name) + "='" + Util::escapeXml(value) + "' ";
    };

    std::string query = "<s><update>";
    for (const auto &entry : requests) {
        const Request &r = *entry.second;
        query += std::string("<") + ExchangeNames::component + ' ';
        // An empty project, name or type leaves out its attribute, but version is always written,
        // even when empty.
        if (!r.getProject().empty())
            query += attribute(ExchangeNames::project, r.getProject());
        if (!r.getName().empty())
            query += attribute(ExchangeNames::name, r.getName());
        if (!r.getType().empty())
            query += attribute(ExchangeNames::type, r.getType());
        query += attribute(ExchangeNames::version, r.getVersion());
        query += "/>";
    }
    query += "</update></s>";
    return query;
}
