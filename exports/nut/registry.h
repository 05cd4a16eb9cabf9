// What the protocol server knows: each UPS with the record it last
// published, the users allowed to log in, and who is logged in where.
// Filled from the host's events on the event loop thread and read by the
// sessions on that same thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/users.h"
#include "engine/api.h"

namespace jx3nut {

using Clock = std::chrono::steady_clock;

// One user of LOGIN, from the settings.
using User = jx3auth::User;

// One variable as the clients read it.
struct Variable {
    std::string name;
    std::string value;
};

struct UpsEntry {
    jx3engine::UpsInfo info;
    jx3engine::UpsState state;            // as the host last computed it
    jx3engine::SelfTestStatus self_test;  // as the host last said
    // What the requests are answered from, made at the first request after
    // the state (or the host's alarm) changed: a UPS is read far less
    // often than its records come, or far more often, and either way each
    // state is turned into variables at most once.
    struct Served {
        bool made = false;
        std::vector<Variable> variables;  // by name
        std::string var_lines;            // LIST VAR's lines, one per variable
    };
    mutable Served served;
};

// What GET TYPE and GET DESC say of a variable; none for a name not served.
struct VariableInfo {
    bool number = true;
    std::size_t max_length = 0;  // for a text
    std::string description;
};
std::optional<VariableInfo> DescribeVariable(std::string_view name);
// The name of every variable a UPS may be served with, in the order of the
// tables they come from (readings, the variables beside them, the RT
// answer's fields): the reference documents list these.
std::vector<std::string> VariableNames();

// The host's side of the commands and the writable variables; none set:
// every command is refused.
struct CommandHooks {
    bool allowed = false;  // the host takes commands at all
    std::function<jx3engine::CommandSubmitted(const jx3engine::CommandRequest&,
                                              jx3engine::CommandDone)>
        submit;
    std::function<std::optional<jx3engine::CommandDelays>(uint32_t data_id)> delays;
    std::function<jx3engine::CommandError(uint32_t data_id, const std::string& var,
                                          const std::string& value, const std::string& who,
                                          const std::string& where)>
        set_delay;
};

// The outcomes of the commands and settings asked for with tracking on,
// by their id, as GET TRACKING answers them: "PENDING", "SUCCESS" or an
// "ERR ..." line. Bounded: the oldest go first.
class Tracking {
  public:
    static constexpr std::size_t kMost = 1024;
    // A new id, "PENDING".
    std::string Add();
    void Set(const std::string& id, std::string status);
    // The status, or none for an id not (or no more) known.
    std::optional<std::string> Get(const std::string& id) const;

  private:
    std::map<std::string, std::string> status_;
    std::vector<std::string> order_;  // ids, oldest first
    uint64_t made_ = 0;
    uint64_t seed_ = 0;
};

class Registry {
  public:
    // `force_shutdown` takes a primary client's FSD to the host (false:
    // the host did not take it); none: FSD is refused.
    explicit Registry(std::vector<User> users,
                      std::function<bool(const jx3engine::UpsInfo&)> force_shutdown = {});

    void SetUpses(const std::vector<jx3engine::UpsInfo>& upses);
    // The host's state of a UPS: what every request is answered from.
    void SetState(const jx3engine::UpsInfo& ups, const jx3engine::UpsState& state);
    void SetSelfTest(const jx3engine::UpsInfo& ups, const jx3engine::SelfTestStatus& status);
    bool ForceShutdown(const UpsEntry& ups) const;
    // A warning of the host itself, served as every UPS's ups.alarm (with
    // ALARM in ups.status); empty: none.
    void SetAlarm(std::string text);

    const std::vector<UpsEntry>& upses() const { return upses_; }
    const UpsEntry* Find(std::string_view name) const;
    // Whether the entry's record may be served (the host's staleness; the
    // time is the request's, kept for the sessions' one signature).
    bool Fresh(const UpsEntry& ups, Clock::time_point now) const;
    // Every variable of a UPS with a record, by name.
    const std::vector<Variable>& Variables(const UpsEntry& ups) const;
    // The variable named `name`, or nullptr.
    const Variable* FindVariable(const UpsEntry& ups, std::string_view name) const;
    // LIST VAR's "VAR <ups> <name> <quoted value>" lines of every variable.
    const std::string& VarLines(const UpsEntry& ups) const;
    std::string Description(const UpsEntry& ups) const;

    bool has_users() const { return !users_.empty(); }
    const User* FindUser(std::string_view name) const;

    void SetCommands(CommandHooks hooks) { commands_ = std::move(hooks); }
    const CommandHooks& commands() const { return commands_; }
    // Shared with the commands' outcomes, which may come after a session
    // that asked has gone.
    const std::shared_ptr<Tracking>& tracking() const { return tracking_; }

    void AddLogin(const std::string& ups, uint64_t session, const std::string& address);
    void RemoveLogin(uint64_t session);
    // Addresses of the sessions logged in to `ups`, in login order.
    std::vector<std::string> Logins(std::string_view ups) const;

  private:
    UpsEntry* Entry(const jx3engine::UpsInfo& ups);
    const UpsEntry::Served& Served(const UpsEntry& ups) const;
    std::vector<Variable> MakeVariables(const UpsEntry& ups) const;

    std::vector<User> users_;
    std::function<bool(const jx3engine::UpsInfo&)> force_shutdown_;
    std::vector<UpsEntry> upses_;
    std::string alarm_;
    CommandHooks commands_;
    std::shared_ptr<Tracking> tracking_ = std::make_shared<Tracking>();
    struct Login {
        std::string ups;
        std::string address;
    };
    std::map<uint64_t, Login> logins_;
};

}  // namespace jx3nut
