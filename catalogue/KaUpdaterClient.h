#pragma once

#include "catalogue/Request.h"

#include <map>
#include <memory>
#include <string>

class ComponentsFile;

// The set of requests, unique by component key, and the builder of the update query text that
// the messenger prints and the update server reads.
class KaUpdaterClient
{
public:
    KaUpdaterClient() = default;
    KaUpdaterClient(const KaUpdaterClient &) = delete;
    KaUpdaterClient &operator=(const KaUpdaterClient &) = delete;

    // Keeps the request already stored under the same key.
    void addRequest(const std::string &project, const std::string &name, const std::string &type,
                    const std::string &version);
    void addRequest(const ComponentsFile &components);

    std::string getQuery() const;

private:
    std::map<std::string, std::unique_ptr<Request>> requests;
};
