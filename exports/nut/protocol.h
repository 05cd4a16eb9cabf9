// The line protocol of the UPS network clients (upsc, upsmon, upslog), read
// side only: the words of a request line, the quoting of answers, and one
// connection's session (what it has said it is, what it is logged in to).
//
// Nothing here touches a socket or a clock of its own, so the whole of a
// connection's state can be driven by a test or a fuzzer line by line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exports/nut/registry.h"

namespace jx3nut {

// Longest request line taken, without its line end.
constexpr std::size_t kMaxLine = 512;

// Splits a request into words: separated by spaces or tabs, a word may be
// double-quoted, with \" and \\ standing for " and \ inside the quotes.
// False for a quote left open.
bool SplitWords(std::string_view line, std::vector<std::string>* words);
// A value as an answer carries it: double-quoted, " and \ escaped.
std::string Quote(std::string_view value);

// Cuts a byte stream into lines at '\n' (a '\r' before it is dropped), none
// longer than kMaxLine. Holds at most kMaxLine bytes of a line not yet ended
// plus the chunk last given.
class LineAssembler {
  public:
    enum class Status { Line, NeedMore, TooLong };
    void Append(const char* data, std::size_t n);
    // The next whole line. After TooLong the stream is not resynchronised:
    // the connection is to be closed.
    Status Next(std::string* line);
    std::size_t held() const { return buf_.size() - pos_; }
    // Whether a whole line is held, not yet taken by Next.
    bool HasLine() const;

  private:
    std::string buf_;
    std::size_t pos_ = 0;
};

// A LOGIN whose password is to be checked; the check is slow on purpose
// (crypt(3)), so the caller runs it away from the event loop and hands the
// outcome to Session::FinishLogin.
struct LoginCheck {
    const User* user = nullptr;  // null: no such user (checked anyway, for even timing)
    std::string password;
    std::string ups;
    std::string name;  // the user name as given, for the log
};

struct Reply {
    std::string text;  // lines to send, each ended by '\n'
    bool close = false;
    std::optional<LoginCheck> login;  // set: nothing more until FinishLogin
    // After this reply, TLS: the connection's next bytes are a handshake.
    bool start_tls = false;
};

class Session {
  public:
    // `id` tells this connection's logins apart in the registry; `address`
    // is what LIST CLIENT shows for it.
    Session(Registry& registry, uint64_t id, std::string address);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // One request line, without its line end.
    Reply Handle(std::string_view line, Clock::time_point now);
    // The outcome of the check Handle asked for.
    Reply FinishLogin(bool allowed);
    bool logged_in() const { return !login_ups_.empty(); }
    // Whether STARTTLS is answered "OK STARTTLS" (the server has a
    // certificate) rather than refused.
    void OfferTls(bool offer) { tls_ = offer ? Tls::Offered : Tls::None; }
    // The connection is gone: its login no longer counts.
    void End();

  private:
    Reply List(const std::vector<std::string>& w, Clock::time_point now);
    Reply Get(const std::vector<std::string>& w, Clock::time_point now);
    Reply Login(const std::vector<std::string>& w);
    Reply Primary(const std::vector<std::string>& w);
    Reply ForcedShutdown(const std::vector<std::string>& w);
    // INSTCMD and SET VAR: the user's password is checked once per
    // connection (as a LOGIN's, off the loop), then the request is run.
    Reply Checked(const std::vector<std::string>& w);
    Reply Run(const std::vector<std::string>& w);
    Reply InstCmd(const std::vector<std::string>& w);
    Reply SetVar(const std::vector<std::string>& w);
    Reply Refused(const std::string& what, const std::string& why, const char* code);

    enum class Tls { None, Offered, On };
    Tls tls_ = Tls::None;
    Registry& registry_;
    uint64_t id_;
    std::string address_;
    std::optional<std::string> username_;
    std::optional<std::string> password_;
    std::string login_ups_;  // empty: not logged in
    std::string pending_ups_;
    const User* login_user_ = nullptr;
    const User* pending_user_ = nullptr;
    // The user whose password was checked on this connection; the request
    // that waits for the check.
    const User* checked_user_ = nullptr;
    std::vector<std::string> pending_request_;
    bool tracking_ = false;           // SET TRACKING ON
    std::vector<std::string> words_;  // of the request being answered
};

}  // namespace jx3nut
