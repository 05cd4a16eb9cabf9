#include "nut/settings.h"

#include <crypt.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

namespace jx3nut {

namespace {

constexpr std::size_t kMaxName = 64;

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

bool IsUserName(const std::string& name) {
    return IsWord(name, true);
}

std::vector<std::string> ReadUpsNames(const Json::Value& settings,
                                      const std::vector<uint32_t>& data_ids,
                                      std::vector<std::string> given) {
    std::vector<std::string> names = std::move(given);
    names.resize(data_ids.size());
    if (settings.isMember("upsNames")) {
        const Json::Value& map = settings["upsNames"];
        if (!map.isObject())
            throw SettingsError("settings key upsNames is not an object of data id to UPS name");
        for (const std::string& key : map.getMemberNames()) {
            const std::string where = "upsNames." + key;
            char* end = nullptr;
            errno = 0;
            const unsigned long id = std::strtoul(key.c_str(), &end, 10);
            if (key.empty() || *end != '\0' || key[0] < '0' || key[0] > '9' || errno != 0 ||
                id > UINT32_MAX)
                throw SettingsError("settings key " + where + " is not a data id");
            const auto at = std::find(data_ids.begin(), data_ids.end(), id);
            if (at == data_ids.end())
                throw SettingsError("settings key " + where + " names no polled device");
            const Json::Value& v = map[key];
            if (!v.isString() || !IsUpsName(v.asString()))
                throw SettingsError("settings key " + where +
                                    " is not a UPS name (letters, digits, . _ -; at most 64)");
            std::string& name = names[static_cast<std::size_t>(at - data_ids.begin())];
            if (name.empty()) name = v.asString();
        }
    }
    // The names as the clients will see them, defaults included, are unique.
    std::set<std::string> seen;
    for (std::size_t k = 0; k < data_ids.size(); ++k) {
        const std::string name = names[k].empty() ? "jx3-" + std::to_string(data_ids[k]) : names[k];
        if (!IsUpsName(name))
            throw SettingsError("the UPS name \"" + name +
                                "\" is not a word of letters, digits, . _ - (at most 64)");
        if (!seen.insert(name).second)
            throw SettingsError("settings key upsNames gives two devices the UPS name " + name);
    }
    return names;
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
            if (key != "name" && key != "passwordHash" && key != "upses" && key != "primary")
                throw SettingsError(
                    "settings key " + where + "." + key +
                    " is unknown (name, passwordHash, upses, primary)" +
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
        users.push_back(std::move(user));
    }
    return users;
}

bool CheckPassword(const std::string& hash, const std::string& password) {
    if (password.find('\0') != std::string::npos) return false;
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
    if (out == nullptr) return false;
    const std::size_t n = std::strlen(out);
    if (n != hash.size() || out[0] == '*') return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(out[i] ^ hash[i]);
    // The phrase's copy in the work area goes with it.
    explicit_bzero(data.get(), sizeof *data);
    return diff == 0;
}

bool CheckLogin(const LoginCheck& check, const std::string& stand_in) {
    const bool match =
        CheckPassword(check.user != nullptr ? check.user->password_hash : stand_in, check.password);
    return check.user != nullptr && match && check.user->Allows(check.ups);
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

}  // namespace jx3nut
