// `jx3-host forget UPS [--history]`: a UPS taken out of the configuration
// keeps its cached record (status --all still shows it) and its history
// until the administrator says to forget them. Refused for a UPS the
// configuration polls: the running host would write its rows again, and
// the site may still be watching it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace jx3app {

struct ForgetRequest {
    std::string db;
    std::string ups;       // a data id, or a name of the default form "jx3-<data id>"
    bool history = false;  // its history and alarm rows too, not only the cache
    std::map<uint32_t, std::string> configured;  // the UPSes polled, by data id
};

// What was removed: "" and the counts in `done`, or the error text.
std::string Forget(const ForgetRequest& request, std::string* done);

}  // namespace jx3app
