// `jx3-host clear-fsd`: an administrator's clear of a primary client's
// forced shutdown. The running host has no channel of its own for it, and
// its one way in from outside is the reload: the command leaves a request
// beside the database ("DB.clear-fsd"), which the host takes, and removes,
// on its next SIGHUP (systemctl reload). Nobody else can make a host drop
// FSD: the request is a file only the database's owner (or root) can write.
#pragma once

#include <string>
#include <vector>

namespace jx3app {

// The request's path for the database `db`.
std::string ClearFsdRequestPath(const std::string& db);

// Adds the UPS named `ups` (the exports' name; "": every UPS) to the
// request; the error text, or "".
std::string RequestClearFsd(const std::string& db, const std::string& ups);

// The request the host takes on reload, removed: the UPS names, "" for
// every UPS; empty when there is no request.
std::vector<std::string> TakeClearFsdRequest(const std::string& db);

}  // namespace jx3app
