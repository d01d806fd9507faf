/*
 * Stores references only, so the request and updates must outlive it.
 */
#include "Result.h"

Result::Result(const Request &aRequest) : request(aRequest)
{
}

void Result::addUpdate(const Update &update)
{
    updates.push_back(&update);
}
