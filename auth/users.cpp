#include "auth/users.h"

#include <crypt.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "driver/jx3_50m_commands.h"

namespace jx3auth {

namespace {

constexpr std::size_t kMaxName = 64;

// The ranges are spelled out so that the result does not depend on the locale; bytes outside ASCII
// are refused. An empty name fails, and one of exactly kMaxName bytes passes.
bool IsWord(const std::string& name, bool at_allowed) {
    if (name.empty() || name.size() > kMaxName) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' ||
                        (at_allowed && c == '@');
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool IsUpsName(const std::string& name) {
    return IsWord(name, false);
}

// Differs from a UPS name only in the @: "ann@lab" is a user name but not a UPS name.
bool IsUserName(const std::string& name) {
    return IsWord(name, true);
}

// An exact, case-sensitive match; a user without names is allowed nothing.
bool User::Allows(std::string_view ups) const {
    return std::find(upses.begin(), upses.end(), ups) != upses.end();
}

std::vector<User> ReadUsers(const Json::Value& settings, const std::vector<std::string>& upses) {
    std::vector<User> users;
    if (!settings.isMember("nutUsers")) return users;
    const Json::Value& list = settings["nutUsers"];
    if (!list.isArray()) throw SettingsError("settings key nutUsers is not an array");
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const std::string where = "nutUsers[" + std::to_string(i) + "]";
        const Json::Value& u = list[i];
        if (!u.isObject()) throw SettingsError("settings key " + where + " is not an object");
        for (const std::string& key : u.getMemberNames())
            if (key != "name" && key != "passwordHash" && key != "upses" && key != "primary" &&
                key != "instcmds" && key != "actions")
                throw SettingsError(
                    "settings key " + where + "." + key +
                    " is unknown (name, passwordHash, upses, primary, instcmds, actions)" +
                    (key == "password" ? "; give passwordHash, a crypt(3) hash" : ""));
        User user;
        if (!u["name"].isString() || !IsUserName(u["name"].asString()))
            throw SettingsError("settings key " + where +
                                ".name is not a user name (letters, digits, . _ - @; at most 64)");
        user.name = u["name"].asString();
        if (std::any_of(users.begin(), users.end(),
                        [&](const User& o) { return o.name == user.name; }))
            throw SettingsError("settings key " + where + ".name repeats the user " + user.name);
        const Json::Value& hash = u["passwordHash"];
        // Only the method is judged (crypt_checksalt reads the prefix and
        // salt); a value that is no hash at all fails crypt itself below.
        if (!hash.isString() || crypt_checksalt(hash.asCString()) != CRYPT_SALT_OK ||
            hash.asString()[0] != '$')
            throw SettingsError("settings key " + where +
                                ".passwordHash is not a crypt(3) hash of a current method "
                                "(make one with: mkpasswd -m yescrypt, or openssl passwd -6)");
        user.password_hash = hash.asString();
        auto probe = std::make_unique<crypt_data>();
        const char* out = crypt_rn("", user.password_hash.c_str(), probe.get(), sizeof *probe);
        if (out == nullptr || out[0] == '*' || std::strlen(out) != user.password_hash.size())
            throw SettingsError("settings key " + where + ".passwordHash is not a whole hash");
        const Json::Value& allowed = u["upses"];
        if (!allowed.isArray() || allowed.empty())
            throw SettingsError("settings key " + where + ".upses is not a list of UPS names");
        for (const Json::Value& name : allowed) {
            if (!name.isString() ||
                std::find(upses.begin(), upses.end(), name.asString()) == upses.end())
                throw SettingsError("settings key " + where + ".upses names a UPS this host " +
                                    "does not poll" +
                                    (name.isString() ? ": " + name.asString() : std::string()));
            user.upses.push_back(name.asString());
        }
        if (u.isMember("primary")) {
            if (!u["primary"].isBool())
                throw SettingsError("settings key " + where + ".primary is not true or false");
            user.primary = u["primary"].asBool();
        }
        if (u.isMember("instcmds")) {
            const Json::Value& cmds = u["instcmds"];
            if (!cmds.isArray())
                throw SettingsError("settings key " + where + ".instcmds is not a list");
            for (const Json::Value& c : cmds) {
                if (!c.isString() ||
                    (c.asString() != "all" && jx3driver::UpsCommandNamed(c.asString()) == nullptr))
                    throw SettingsError("settings key " + where +
                                        ".instcmds names no command (\"all\" or a command "
                                        "such as \"test.battery.start.quick\")" +
                                        (c.isString() ? ": " + c.asString() : std::string()));
                user.instcmds.push_back(c.asString());
            }
        }
        if (u.isMember("actions")) {
            const Json::Value& actions = u["actions"];
            if (!actions.isArray())
                throw SettingsError("settings key " + where + ".actions is not a list");
            for (const Json::Value& a : actions) {
                if (!a.isString() || a.asString() != "set")
                    throw SettingsError("settings key " + where + ".actions takes only \"set\"");
                user.may_set = true;
            }
        }
        users.push_back(std::move(user));
    }
    return users;
}

bool User::MayCommand(std::string_view command) const {
    const jx3driver::UpsCommandRow* row = jx3driver::UpsCommandNamed(command);
    if (row == nullptr) return false;
    for (const std::string& c : instcmds) {
        if (c == command) return true;
        // The shutdowns are never in "all": each is listed by name.
        if (c == "all" && !row->shutdown) return true;
    }
    return false;
}

bool CheckPassword(const std::string& hash, const std::string& password) {
    // crypt reads up to the first zero byte, so "abc", a zero and more would otherwise pass as
    // "abc".
    if (password.find('\0') != std::string::npos) return false;
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
    if (out == nullptr) return false;
    const std::size_t n = std::strlen(out);
    // Equal lengths also keep hash[i] in range below. A leading * is how crypt marks a failure.
    if (n != hash.size() || out[0] == '*') return false;
    // Gathers the differences of all bytes instead of stopping at the first, so the time taken
    // does not tell how much of the hash matched.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(out[i] ^ hash[i]);
    // The phrase's copy in the work area goes with it.
    explicit_bzero(data.get(), sizeof *data);
    // out points into the area just wiped; only diff may be used by now.
    return diff == 0;
}

// The result points into users and is valid only while that vector is unchanged; null means
// refused.
const User* Authenticate(const std::vector<User>& users, const std::string& name,
                         const std::string& password) {
    if (users.empty()) return nullptr;
    const auto it =
        std::find_if(users.begin(), users.end(), [&](const User& u) { return u.name == name; });
    // An unknown name is checked against the first user's hash, so that it too costs a hash
    // computation and does not stand out by a quick answer. The password may even match there,
    // which is why the return also requires that the name was found.
    const bool match = CheckPassword(
        it != users.end() ? it->password_hash : users.front().password_hash, password);
    return it != users.end() && match ? &*it : nullptr;
}

StandIn SlowestHash(const std::vector<User>& users) {
    StandIn slowest;
    for (const User& u : users) {
        auto best = std::chrono::nanoseconds::max();
        for (int i = 0; i < 2; ++i) {
            const auto start = std::chrono::steady_clock::now();
            CheckPassword(u.password_hash, "stand-in probe");
            best = std::min(best, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - start));
        }
        if (slowest.hash.empty() || best > slowest.cost) slowest = StandIn{u.password_hash, best};
    }
    return slowest;
}

std::chrono::nanoseconds AnswerFloor(std::chrono::nanoseconds cost) {
    return cost * 5 / 4 + std::chrono::milliseconds(2);
}

}  // namespace jx3auth
