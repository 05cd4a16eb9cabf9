#include "exports/nut/protocol.h"

#include <cstring>

#include "exports/nut/version.h"

namespace jx3nut {

namespace {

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

std::string Quote(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void LineAssembler::Append(const char* data, std::size_t n) {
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
    if (nl == nullptr) return avail > kMaxLine ? Status::TooLong : Status::NeedMore;
    std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
    pos_ += len + 1;
    if (len > 0 && start[len - 1] == '\r') --len;
    if (len > kMaxLine) return Status::TooLong;
    line->assign(start, len);
    return Status::Line;
}

Session::Session(Registry& registry, uint64_t id, std::string address)
    : registry_(registry), id_(id), address_(std::move(address)) {}

void Session::End() {
    registry_.RemoveLogin(id_);
    login_ups_.clear();
    login_user_ = nullptr;
}

Reply Session::Handle(std::string_view line, Clock::time_point now) {
    std::vector<std::string> w;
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
    // Nothing else a client says changes the UPS or the host.
    if (cmd == "SET") return Err("ACCESS-DENIED");
    if (cmd == "INSTCMD") return Err("CMD-NOT-SUPPORTED");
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
        r.text = "BEGIN LIST " + head + "\n";
        for (const Variable& v : registry_.Variables(*ups))
            r.text += "VAR " + ups->info.name + " " + v.name + " " + Quote(v.value) + "\n";
    } else if (what == "CLIENT") {
        // Who watches a UPS, and from where, is for its own users.
        if (!logged_in() || login_user_ == nullptr || !login_user_->Allows(ups->info.name))
            return Err("ACCESS-DENIED");
        r.text = "BEGIN LIST " + head + "\n";
        for (const std::string& address : registry_.Logins(ups->info.name))
            r.text += "CLIENT " + ups->info.name + " " + address + "\n";
    } else {
        // No writable variables, commands, enumerations or ranges.
        r.text = "BEGIN LIST " + head + "\n";
    }
    r.text += "END LIST " + head + "\n";
    return r;
}

Reply Session::Get(const std::vector<std::string>& w, Clock::time_point now) {
    if (w.size() < 2) return Err("INVALID-ARGUMENT");
    const std::string& what = w[1];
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
            for (const Variable& v : registry_.Variables(*ups))
                if (v.name == var) return Line("VAR " + name + " " + var + " " + Quote(v.value));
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
    pending_user_ = registry_.FindUser(*username_);
    pending_ups_ = ups->info.name;
    Reply r;
    r.login = LoginCheck{pending_user_, *password_, pending_ups_, *username_};
    return r;
}

Reply Session::FinishLogin(bool allowed) {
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
    if (!logged_in() || login_ups_ != w[1] || login_user_ == nullptr || !login_user_->primary)
        return Err("ACCESS-DENIED");
    if (!registry_.ForceShutdown(*ups)) return Err("ACCESS-DENIED");
    return Line("OK FSD-SET");
}

Reply Session::Primary(const std::vector<std::string>& w) {
    if (w.size() != 2) return Err("INVALID-ARGUMENT");
    if (registry_.Find(w[1]) == nullptr) return Err("UNKNOWN-UPS");
    if (!logged_in() || login_ups_ != w[1] || login_user_ == nullptr || !login_user_->primary)
        return Err("ACCESS-DENIED");
    return Line("OK");
}

}  // namespace jx3nut
