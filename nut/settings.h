// The server's keys of the settings document, and the password check.
//
//   "upsNames": {"1": "rack-a"}        the UPS name of a data id (default "jx3-<data id>")
//   "nutUsers": [{"name": "monuser", "passwordHash": "$y$...", "upses": ["rack-a"],
//                 "primary": false}]
//
// Passwords are kept only as crypt(3) hashes of a current method (yescrypt,
// SHA-512-crypt, ...); a clear password or a legacy hash is refused.
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "nut/protocol.h"
#include "nut/registry.h"

namespace jx3nut {

struct SettingsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Whether `name` may name a UPS: a word the clients can address as
// "name@host", of letters, digits and . _ - (no @, spaces or quotes), at
// most 64 characters. The configuration file's port names are checked
// with it too.
bool IsUpsName(const std::string& name);
// Whether `name` may name a user: as a UPS name, and @ may be in it.
bool IsUserName(const std::string& name);

// The UPS names of the devices with these data ids, in device order: a
// name already given (`given`, from the configuration file's ports) stays,
// the settings' upsNames fill the others, "" where neither names one. The
// names the clients will see, defaults included, must be unique. Throws
// SettingsError naming the key.
std::vector<std::string> ReadUpsNames(const Json::Value& settings,
                                      const std::vector<uint32_t>& data_ids,
                                      std::vector<std::string> given = {});
// The users; each UPS a user lists must be one of `upses`. Throws
// SettingsError naming the key.
std::vector<User> ReadUsers(const Json::Value& settings, const std::vector<std::string>& upses);

// Checks a password against a crypt(3) hash, the result compared in
// constant time. False for a password holding a zero byte.
bool CheckPassword(const std::string& hash, const std::string& password);
// The whole LOGIN decision: the user exists, the password matches, the
// user may log in to the UPS. For an unknown user the password is checked
// against `stand_in` all the same, so that the answer takes as long and
// does not tell which names exist.
bool CheckLogin(const LoginCheck& check, const std::string& stand_in);

// The stand-in for unknown users: the configured hash that takes longest
// to check (each timed at its best of two tries), and that time. Costs
// differ by method and by the cost a hash was made with, so the first
// user's hash may be far cheaper than another's. Empty without users.
struct StandIn {
    std::string hash;
    std::chrono::nanoseconds cost{0};
};
StandIn SlowestHash(const std::vector<User>& users);

}  // namespace jx3nut
