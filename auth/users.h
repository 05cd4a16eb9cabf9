// The host's users, shared by every export that asks for one (the UPS
// network server's LOGIN, the web page beyond loopback): the settings key
// that lists them and the password check.
//
//   "nutUsers": [{"name": "monuser", "passwordHash": "$y$...", "upses": ["rack-a"],
//                 "primary": false, "instcmds": ["all", "shutdown.return"],
//                 "actions": ["set"]}]
//
// "instcmds" lists the UPS commands the user may send: "all" is every one
// but the shutdowns, which are listed by name; "actions": ["set"] lets it
// change the writable variables (the shutdown delays).
//
// Passwords are kept only as crypt(3) hashes of a current method (yescrypt,
// SHA-512-crypt, ...); a clear password or a legacy hash is refused.
#pragma once

#include <json/value.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace jx3auth {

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

struct User {
    std::string name;
    std::string password_hash;  // crypt(3) form, e.g. "$y$..." or "$6$..."
    std::vector<std::string> upses;
    bool primary = false;               // may claim to be the primary monitor
    std::vector<std::string> instcmds{};  // as configured
    bool may_set = false;               // "actions": ["set"]

    bool Allows(std::string_view ups) const;
    // Whether the user may send the command of that name.
    bool MayCommand(std::string_view command) const;
};

// The users; each UPS a user lists must be one of `upses`. Throws
// SettingsError naming the key.
std::vector<User> ReadUsers(const Json::Value& settings, const std::vector<std::string>& upses);

// Checks a password against a crypt(3) hash, the result compared in
// constant time. False for a password holding a zero byte. Slow on purpose:
// run it away from the host's event loop.
bool CheckPassword(const std::string& hash, const std::string& password);

// The user of that name and password, or nullptr. For an unknown name a
// password is checked all the same (against another user's hash), so that
// the answer takes as long and does not tell which names exist.
const User* Authenticate(const std::vector<User>& users, const std::string& name,
                         const std::string& password);

// The stand-in for unknown users: the configured hash that takes longest
// to check (each timed at its best of two tries), and that time. Costs
// differ by method and by the cost a hash was made with, so the first
// user's hash may be far cheaper than another's. Empty without users.
struct StandIn {
    std::string hash;
    std::chrono::nanoseconds cost{0};
};
StandIn SlowestHash(const std::vector<User>& users);

// How long an answer to a password check waits at least, for a stand-in
// of cost `cost`: a quarter and 2 ms above it. Most checks, of any user
// or none, end below it, so the answers come at this floor rather than at
// each hash's own, spread time (the 2 ms cover the hand-offs between
// threads, which are most of a cheap hash's time).
std::chrono::nanoseconds AnswerFloor(std::chrono::nanoseconds cost);

}  // namespace jx3auth
