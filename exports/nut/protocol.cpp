#include "exports/nut/protocol.h"

#include <cstring>
#include <memory>
#include <utility>

#include "auth/client_log.h"
#include "common/log.h"
#include "driver/jx3_50m_commands.h"
#include "exports/nut/version.h"

namespace jx3nut {

namespace {

bool IsDelayVar(const std::string& var) {
    return var == "ups.delay.shutdown" || var == "ups.delay.start";
}

std::string DelayDescription(const std::string& var) {
    return var == "ups.delay.shutdown" ? "Interval to wait after shutdown with delay command"
                                       : "Interval to wait before restarting the load";
}

// The delays of a UPS that takes commands; none otherwise.
std::optional<jx3engine::CommandDelays> DelaysOf(const Registry& registry, const UpsEntry& ups) {
    const CommandHooks& hooks = registry.commands();
    if (!hooks.allowed || !hooks.delays) return std::nullopt;
    return hooks.delays(ups.info.data_id);
}

std::vector<std::pair<std::string, std::string>> DelayVars(const jx3engine::CommandDelays& d) {
    return {{"ups.delay.shutdown", std::to_string(d.shutdown)},
            {"ups.delay.start", std::to_string(d.start)}};
}

constexpr const char* kHelp =
    "Commands: HELP VER GET LIST SET INSTCMD LOGIN LOGOUT USERNAME PASSWORD STARTTLS FSD\n";

Reply Line(std::string text) {
    Reply r;
    r.text = std::move(text) + "\n";
    return r;
}

Reply Err(const char* code) {
    return Line(std::string("ERR ") + code);
}

}  // namespace

// A quote opens a quoted word only at the word's start: ab"c d" gives the words ab"c and d", while
// "a"b gives a and b. Two quotes with nothing between them give an empty word. After false, words
// may still hold those read before the open quote.
bool SplitWords(std::string_view line, std::vector<std::string>* words) {
    words->clear();
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        std::string word;
        if (c == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char q = line[i++];
                if (q == '"') {
                    closed = true;
                    break;
                }
                // A backslash makes whatever follows it literal, not just a quote or another
                // backslash, so \n yields the letter n.
                if (q == '\\' && i < line.size()) {
                    word += line[i++];
                    continue;
                }
                word += q;
            }
            if (!closed) return false;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') word += line[i++];
        }
        words->push_back(std::move(word));
    }
    return true;
}

// The inverse of the quoted branch of SplitWords: a"b goes out as "a\"b" and is read back as a"b.
std::string Quote(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void LineAssembler::Append(const char* data, std::size_t n) {
    // Next only moves pos_ past the lines it takes; their bytes are removed here in one go, so
    // taking many lines from one chunk does not shift the buffer each time.
    if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    buf_.append(data, n);
}

bool LineAssembler::HasLine() const {
    return std::memchr(buf_.data() + pos_, '\n', buf_.size() - pos_) != nullptr;
}

LineAssembler::Status LineAssembler::Next(std::string* line) {
    const char* start = buf_.data() + pos_;
    const std::size_t avail = buf_.size() - pos_;
    const void* nl = std::memchr(start, '\n', avail);
    // Without this bound a client that sends no newline could make the buffer grow without end.
    if (nl == nullptr) return avail > kMaxLine ? Status::TooLong : Status::NeedMore;
    std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
    pos_ += len + 1;
    if (len > 0 && start[len - 1] == '\r') --len;
    // Measured after the \r is dropped, so a line of 512 characters passes and one of 513 does
    // not.
    if (len > kMaxLine) return Status::TooLong;
    line->assign(start, len);
    return Status::Line;
}

Session::Session(Registry& registry, uint64_t id, std::string address)
    : registry_(registry), id_(id), address_(std::move(address)) {}

// LOGOUT only asks for the close; the login itself is removed here. A second call, or one without
// a login, changes nothing.
void Session::End() {
    registry_.RemoveLogin(id_);
    login_ups_.clear();
    login_user_ = nullptr;
}

Reply Session::Handle(std::string_view line, Clock::time_point now) {
    std::vector<std::string>& w = words_;  // its room kept from line to line
    if (!SplitWords(line, &w)) return Err("INVALID-ARGUMENT");
    if (w.empty()) return {};
    const std::string& cmd = w[0];
    const std::size_t args = w.size() - 1;
    if (cmd == "VER") return Line(std::string("jx3-host UPS network server ") + kDriverVersion);
    if (cmd == "NETVER") return Line("1.3");
    if (cmd == "HELP") {
        Reply r;
        r.text = kHelp;
        return r;
    }
    if (cmd == "STARTTLS") {
        if (tls_ == Tls::None) return Err("FEATURE-NOT-CONFIGURED");
        if (tls_ == Tls::On) return Err("ALREADY-SSL-MODE");
        tls_ = Tls::On;
        Reply r = Line("OK STARTTLS");
        r.start_tls = true;
        return r;
    }
    if (cmd == "LIST") return List(w, now);
    if (cmd == "GET") return Get(w, now);
    if (cmd == "USERNAME" || cmd == "PASSWORD") {
        if (args != 1) return Err("INVALID-ARGUMENT");
        std::optional<std::string>& slot = cmd == "USERNAME" ? username_ : password_;
        if (slot) return Err(cmd == "USERNAME" ? "ALREADY-SET-USERNAME" : "ALREADY-SET-PASSWORD");
        slot = w[1];
        return Line("OK");
    }
    if (cmd == "LOGIN") return Login(w);
    if (cmd == "PRIMARY" || cmd == "MASTER") return Primary(w);
    if (cmd == "LOGOUT") {
        Reply r = Line("OK Goodbye");
        r.close = true;
        return r;
    }
    if (cmd == "FSD") return ForcedShutdown(w);
    if (cmd == "SET" && args == 2 && w[1] == "TRACKING") {
        if (w[2] != "ON" && w[2] != "OFF") return Err("INVALID-ARGUMENT");
        tracking_ = w[2] == "ON";
        return Line("OK");
    }
    if (cmd == "SET" || cmd == "INSTCMD") return Checked(w);
    return Err("UNKNOWN-COMMAND");
}

Reply Session::List(const std::vector<std::string>& w, Clock::time_point now) {
    if (w.size() < 2) return Err("INVALID-ARGUMENT");
    const std::string& what = w[1];
    if (what == "UPS") {
        if (w.size() != 2) return Err("INVALID-ARGUMENT");
        Reply r;
        r.text = "BEGIN LIST UPS\n";
        for (const UpsEntry& e : registry_.upses())
            r.text += "UPS " + e.info.name + " " + Quote(registry_.Description(e)) + "\n";
        r.text += "END LIST UPS\n";
        return r;
    }
    const bool with_var = what == "ENUM" || what == "RANGE";
    if (what != "VAR" && what != "RW" && what != "CMD" && what != "CLIENT" && !with_var)
        return Err("INVALID-ARGUMENT");
    if (w.size() != (with_var ? 4u : 3u)) return Err("INVALID-ARGUMENT");
    const UpsEntry* ups = registry_.Find(w[2]);
    if (ups == nullptr) return Err("UNKNOWN-UPS");
    std::string head = what + " " + ups->info.name;
    if (with_var) {
        if (!DescribeVariable(w[3])) return Err("VAR-NOT-SUPPORTED");
        head += " " + w[3];
    }
    Reply r;
    if (what == "VAR") {
        if (!registry_.Fresh(*ups, now)) return Err("DATA-STALE");
        const std::string& lines = registry_.VarLines(*ups);
        r.text.reserve(lines.size() + 2 * head.size() + 32);
        r.text.append("BEGIN LIST ").append(head).append("\n").append(lines);
    } else if (what == "CLIENT") {
        // Who watches a UPS, and from where, is for its own users.
        if (!logged_in() || login_user_ == nullptr || !login_user_->Allows(ups->info.name))
            return Err("ACCESS-DENIED");
        r.text = "BEGIN LIST " + head + "\n";
        for (const std::string& address : registry_.Logins(ups->info.name))
            r.text += "CLIENT " + ups->info.name + " " + address + "\n";
    } else if (what == "CMD") {
        r.text = "BEGIN LIST " + head + "\n";
        if (registry_.commands().allowed)
            for (const jx3driver::UpsCommandRow& row : jx3driver::kUpsCommands)
                r.text += "CMD " + ups->info.name + " " + std::string(row.name) + "\n";
    } else if (what == "RW") {
        r.text = "BEGIN LIST " + head + "\n";
        const auto delays = DelaysOf(registry_, *ups);
        if (delays)
            for (const auto& [var, value] : DelayVars(*delays))
                r.text += "RW " + ups->info.name + " " + var + " " + Quote(value) + "\n";
    } else {
        // No enumerations or ranges.
        r.text = "BEGIN LIST " + head + "\n";
    }
    r.text += "END LIST " + head + "\n";
    return r;
}

Reply Session::Get(const std::vector<std::string>& w, Clock::time_point now) {
    if (w.size() < 2) return Err("INVALID-ARGUMENT");
    const std::string& what = w[1];
    if (what == "TRACKING") {
        if (w.size() == 2) return Line(tracking_ ? "ON" : "OFF");
        if (w.size() != 3) return Err("INVALID-ARGUMENT");
        const std::optional<std::string> status = registry_.tracking()->Get(w[2]);
        return status ? Line(*status) : Err("UNKNOWN");
    }
    if (what == "CMDDESC") {
        if (w.size() != 4) return Err("INVALID-ARGUMENT");
        const UpsEntry* ups = registry_.Find(w[2]);
        if (ups == nullptr) return Err("UNKNOWN-UPS");
        const jx3driver::UpsCommandRow* row = jx3driver::UpsCommandNamed(w[3]);
        if (row == nullptr || !registry_.commands().allowed) return Err("CMD-NOT-SUPPORTED");
        return Line("CMDDESC " + ups->info.name + " " + w[3] + " " + Quote(row->desc));
    }
    if ((what == "VAR" || what == "TYPE" || what == "DESC") && w.size() == 4 && IsDelayVar(w[3])) {
        const UpsEntry* ups = registry_.Find(w[2]);
        if (ups == nullptr) return Err("UNKNOWN-UPS");
        const auto delays = DelaysOf(registry_, *ups);
        if (!delays) return Err("VAR-NOT-SUPPORTED");
        const std::string head = what + " " + ups->info.name + " " + w[3] + " ";
        if (what == "TYPE") return Line(head + "RW NUMBER");
        if (what == "DESC") return Line(head + Quote(DelayDescription(w[3])));
        for (const auto& [var, value] : DelayVars(*delays))
            if (var == w[3]) return Line(head + Quote(value));
    }
    const bool with_var = what == "VAR" || what == "TYPE" || what == "DESC";
    if (!with_var && what != "UPSDESC" && what != "NUMVARS" && what != "NUMLOGINS")
        return Err("INVALID-ARGUMENT");
    if (w.size() != (with_var ? 4u : 3u)) return Err("INVALID-ARGUMENT");
    const UpsEntry* ups = registry_.Find(w[2]);
    if (ups == nullptr) return Err("UNKNOWN-UPS");
    const std::string& name = ups->info.name;
    if (what == "UPSDESC")
        return Line("UPSDESC " + name + " " + Quote(registry_.Description(*ups)));
    if (what == "NUMLOGINS")
        return Line("NUMLOGINS " + name + " " + std::to_string(registry_.Logins(name).size()));
    if (what == "NUMVARS") {
        if (!registry_.Fresh(*ups, now)) return Err("DATA-STALE");
        return Line("NUMVARS " + name + " " + std::to_string(registry_.Variables(*ups).size()));
    }
    const std::string& var = w[3];
    const std::optional<VariableInfo> info = DescribeVariable(var);
    if (what == "VAR") {
        if (!registry_.Fresh(*ups, now)) return Err("DATA-STALE");
        if (info)
            if (const Variable* v = registry_.FindVariable(*ups, var))
                return Line("VAR " + name + " " + var + " " + Quote(v->value));
        return Err("VAR-NOT-SUPPORTED");
    }
    if (!info) return Err("VAR-NOT-SUPPORTED");
    if (what == "TYPE")
        return Line(
            "TYPE " + name + " " + var + " " +
            (info->number ? std::string("NUMBER") : "STRING:" + std::to_string(info->max_length)));
    return Line("DESC " + name + " " + var + " " + Quote(info->description));
}

Reply Session::Login(const std::vector<std::string>& w) {
    if (logged_in()) return Err("ALREADY-LOGGED-IN");
    if (w.size() != 2) return Err("INVALID-ARGUMENT");
    if (!username_) return Err("USERNAME-REQUIRED");
    if (!password_) return Err("PASSWORD-REQUIRED");
    const UpsEntry* ups = registry_.Find(w[1]);
    if (ups == nullptr) return Err("UNKNOWN-UPS");
    if (!registry_.has_users()) return Err("ACCESS-DENIED");
    // Null for an unknown name; the check is asked for all the same and FinishLogin refuses it.
    // The pending fields hold one login only, so the caller must pass no further line before
    // FinishLogin, or a second LOGIN would overwrite them.
    pending_user_ = registry_.FindUser(*username_);
    pending_ups_ = ups->info.name;
    Reply r;
    r.login = LoginCheck{pending_user_, *password_, pending_ups_, *username_};
    return r;
}

Reply Session::FinishLogin(bool allowed) {
    if (!pending_request_.empty()) {
        std::vector<std::string> w;
        w.swap(pending_request_);
        const User* user = pending_user_;
        pending_user_ = nullptr;
        if (!allowed || user == nullptr) return Err("ACCESS-DENIED");
        checked_user_ = user;
        return Run(w);
    }
    const User* user = pending_user_;
    std::string ups = std::move(pending_ups_);
    pending_user_ = nullptr;
    pending_ups_.clear();
    if (!allowed || user == nullptr || ups.empty()) return Err("ACCESS-DENIED");
    login_user_ = user;
    login_ups_ = ups;
    registry_.AddLogin(ups, id_, address_);
    return Line("OK");
}

// Only a primary monitor logged in to the UPS may set FSD: its secondaries
// then shut down, as the primary that takes the site down expects.
Reply Session::ForcedShutdown(const std::vector<std::string>& w) {
    if (w.size() != 2) return Err("INVALID-ARGUMENT");
    const UpsEntry* ups = registry_.Find(w[1]);
    if (ups == nullptr) return Err("UNKNOWN-UPS");
    // The login must be to the very UPS named, so a primary of one UPS cannot shut down another's
    // clients.
    if (!logged_in() || login_ups_ != w[1] || login_user_ == nullptr || !login_user_->primary)
        return Err("ACCESS-DENIED");
    if (!registry_.ForceShutdown(*ups)) return Err("ACCESS-DENIED");
    return Line("OK FSD-SET");
}

// --- commands and settings ---------------------------------------------------

Reply Session::Refused(const std::string& what, const std::string& why, const char* code) {
    JX3_LOG_WARN("UPS network server: "
                 << what << " from " << (username_ ? jx3auth::Printable(*username_) : "(no user)")
                 << " at " << address_ << " refused: " << why);
    return Err(code);
}

Reply Session::Checked(const std::vector<std::string>& w) {
    if (w.size() < 3) return Err("INVALID-ARGUMENT");
    const std::size_t at = w[0] == "SET" ? 2 : 1;
    if (w[0] == "SET" && w[1] != "VAR") return Err("INVALID-ARGUMENT");
    if (w.size() <= at) return Err("INVALID-ARGUMENT");
    const UpsEntry* ups = registry_.Find(w[at]);
    if (ups == nullptr) return Err("UNKNOWN-UPS");
    if (!username_) return Err("USERNAME-REQUIRED");
    if (!password_) return Err("PASSWORD-REQUIRED");
    if (checked_user_ != nullptr || login_user_ != nullptr) {
        if (checked_user_ == nullptr) checked_user_ = login_user_;
        return Run(w);
    }
    if (!registry_.has_users())
        return Refused(w[0] + " " + w[at], "no users are configured", "ACCESS-DENIED");
    pending_user_ = registry_.FindUser(*username_);
    pending_request_ = w;
    Reply r;
    r.login = LoginCheck{pending_user_, *password_, ups->info.name, *username_};
    return r;
}

Reply Session::Run(const std::vector<std::string>& w) {
    return w[0] == "INSTCMD" ? InstCmd(w) : SetVar(w);
}

Reply Session::InstCmd(const std::vector<std::string>& w) {
    if (w.size() != 3 && w.size() != 4) return Err("INVALID-ARGUMENT");
    const UpsEntry* ups = registry_.Find(w[1]);
    if (ups == nullptr) return Err("UNKNOWN-UPS");
    const std::string what = "INSTCMD " + ups->info.name + " " + jx3auth::Printable(w[2]);
    const CommandHooks& hooks = registry_.commands();
    if (jx3driver::UpsCommandNamed(w[2]) == nullptr || !hooks.submit)
        return Refused(what, "no such command", "CMD-NOT-SUPPORTED");
    const User* user = checked_user_;
    if (user == nullptr || !user->Allows(ups->info.name) || !user->MayCommand(w[2]))
        return Refused(what, "the user's instcmds do not list it", "ACCESS-DENIED");
    jx3engine::CommandRequest request;
    request.data_id = ups->info.data_id;
    request.command = w[2];
    if (w.size() == 4) request.value = w[3];
    request.who = user->name;
    request.where = "UPS network client " + address_;
    request.may_shutdown = true;  // the user lists it (a shutdown only by name)
    std::string id;
    jx3engine::CommandDone done;
    if (tracking_) {
        id = registry_.tracking()->Add();
        std::weak_ptr<Tracking> tracking = registry_.tracking();
        done = [tracking, id](const jx3engine::CommandEvent& e) {
            const auto t = tracking.lock();
            if (!t) return;
            switch (e.outcome) {
                case jx3engine::CommandOutcome::Taken:
                case jx3engine::CommandOutcome::Confirmed:
                    t->Set(id, "SUCCESS");
                    break;
                case jx3engine::CommandOutcome::RefusedByUps:
                case jx3engine::CommandOutcome::Dropped:
                    t->Set(id, "ERR FAILED");
                    break;
                case jx3engine::CommandOutcome::NotConfirmed:
                    break;  // the UPS took it: what the client asked about
            }
        };
    }
    const jx3engine::CommandSubmitted r = hooks.submit(request, std::move(done));
    if (r.error != jx3engine::CommandError::None) {
        // The host logged why.
        if (!id.empty())
            registry_.tracking()->Set(id, std::string("ERR ") + CommandErrorCode(r.error));
        return Err(CommandErrorCode(r.error));
    }
    return Line(id.empty() ? "OK" : "OK TRACKING " + id);
}

Reply Session::SetVar(const std::vector<std::string>& w) {
    if (w.size() != 5) return Err("INVALID-ARGUMENT");
    const UpsEntry* ups = registry_.Find(w[2]);
    if (ups == nullptr) return Err("UNKNOWN-UPS");
    const std::string what = "SET VAR " + ups->info.name + " " + jx3auth::Printable(w[3]);
    const CommandHooks& hooks = registry_.commands();
    if (!IsDelayVar(w[3]) || !hooks.set_delay) {
        if (DescribeVariable(w[3])) return Refused(what, "the variable is read-only", "READONLY");
        return Refused(what, "no such variable", "VAR-NOT-SUPPORTED");
    }
    const User* user = checked_user_;
    if (user == nullptr || !user->Allows(ups->info.name) || !user->may_set)
        return Refused(what, "the user's actions do not list \"set\"", "ACCESS-DENIED");
    const jx3engine::CommandError e = hooks.set_delay(ups->info.data_id, w[3], w[4], user->name,
                                                      "UPS network client " + address_);
    if (e != jx3engine::CommandError::None) return Err(CommandErrorCode(e));
    if (!tracking_) return Line("OK");
    const std::string id = registry_.tracking()->Add();
    registry_.tracking()->Set(id, "SUCCESS");
    return Line("OK TRACKING " + id);
}

// Only confirms the role and stores nothing; ForcedShutdown tests the same conditions again for
// itself.
Reply Session::Primary(const std::vector<std::string>& w) {
    if (w.size() != 2) return Err("INVALID-ARGUMENT");
    if (registry_.Find(w[1]) == nullptr) return Err("UNKNOWN-UPS");
    if (!logged_in() || login_ups_ != w[1] || login_user_ == nullptr || !login_user_->primary)
        return Err("ACCESS-DENIED");
    return Line("OK");
}

}  // namespace jx3nut
