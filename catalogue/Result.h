#pragma once

#include <vector>

class Request;
class Update;

// A request paired with the updates found for it; both are owned elsewhere.
class Result
{
public:
    explicit Result(const Request &aRequest);

    void addUpdate(const Update &update);
    const Request &getRequest() const { return request; }
    const std::vector<const Update *> &getUpdates() const { return updates; }

private:
    const Request &request;
    std::vector<const Update *> updates;
};
