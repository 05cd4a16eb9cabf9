// What the protocol server knows: each UPS with the record it last
// published, the users allowed to log in, and who is logged in where.
// Filled from the host's events on the event loop thread and read by the
// sessions on that same thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/users.h"
#include "hostapp/host_events.h"

namespace jx3nut {

using Clock = std::chrono::steady_clock;

// One user of LOGIN, from the settings.
using User = jx3auth::User;

struct UpsEntry {
    jx3host::UpsInfo info;
    std::vector<unsigned char> record;  // the last record published; empty: none yet
    std::optional<jx3::Annex> annex;    // its annex; none: every field present
    Clock::time_point published_at{};
    // False after the port failed, and for a restored record saved more
    // than three intervals ago: the record is then kept but not served.
    bool current = false;
    bool port_open = false;
};

// One variable as the clients read it.
struct Variable {
    std::string name;
    std::string value;
};

// What GET TYPE and GET DESC say of a variable; none for a name not served.
struct VariableInfo {
    bool number = true;
    std::size_t max_length = 0;  // for a text
    std::string description;
};
std::optional<VariableInfo> DescribeVariable(std::string_view name);

class Registry {
  public:
    // `interval`: seconds between the host's rounds; a record older than
    // three of them is stale.
    Registry(double interval, int charge_low, std::vector<User> users);
    // The host's interval and battery.charge.low as they are now.
    void Retune(double interval, int charge_low);

    void SetUpses(const std::vector<jx3host::UpsInfo>& upses);
    // `now` and `wall_now` are the same moment on the two clocks: a restored
    // record's age is known only by its wall-clock time.
    void Published(const jx3host::UpsInfo& ups, const jx3host::PublishedRecord& rec,
                   Clock::time_point now, std::time_t wall_now);
    void PortState(const jx3host::UpsInfo& ups, bool open);
    // A warning of the host itself, served as every UPS's ups.alarm (with
    // ALARM in ups.status); empty: none.
    void SetAlarm(std::string text);

    const std::vector<UpsEntry>& upses() const { return upses_; }
    const UpsEntry* Find(std::string_view name) const;
    // Whether the entry's record may be served at `now`.
    bool Fresh(const UpsEntry& ups, Clock::time_point now) const;
    // Every variable of a UPS with a record, by name.
    std::vector<Variable> Variables(const UpsEntry& ups) const;
    std::string Description(const UpsEntry& ups) const;

    bool has_users() const { return !users_.empty(); }
    const User* FindUser(std::string_view name) const;

    void AddLogin(const std::string& ups, uint64_t session, const std::string& address);
    void RemoveLogin(uint64_t session);
    // Addresses of the sessions logged in to `ups`, in login order.
    std::vector<std::string> Logins(std::string_view ups) const;

  private:
    UpsEntry* Entry(const jx3host::UpsInfo& ups);

    Clock::duration max_age_;
    int charge_low_;
    std::vector<User> users_;
    std::vector<UpsEntry> upses_;
    std::string alarm_;
    struct Login {
        std::string ups;
        std::string address;
    };
    std::map<uint64_t, Login> logins_;
};

}  // namespace jx3nut
