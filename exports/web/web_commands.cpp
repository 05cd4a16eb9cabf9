// What the page changes: the form login and its session, and the UPS
// commands sent with it. Each request that changes something is a POST
// with this page's Origin and a JSON body; a command also needs the
// session's token in its header. Every refusal is JSON with the reason.
#include <json/reader.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "common/json_text.h"
#include "common/log.h"
#include "driver/jx3_50m_commands.h"
#include "exports/web/web_export.h"

namespace jx3web {

using jx3http::Request;
using jx3http::Response;

namespace {

Response JsonAnswer(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    r.body = std::move(body);
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

Response JsonError(unsigned status, const std::string& why, const std::string& code = "") {
    std::string o = "{\"error\":" + jx3common::JsonText(why);
    if (!code.empty()) o += ",\"code\":" + jx3common::JsonText(code);
    return JsonAnswer(status, o + "}");
}

// The body as a JSON object; nullopt (and *why) when it is not one.
std::optional<Json::Value> JsonBody(const Request& req, std::string* why) {
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    b["allowSpecialFloats"] = false;
    b["rejectDupKeys"] = true;
    b["failIfExtra"] = true;
    Json::Value v;
    std::string errs;
    std::istringstream in(req.body);
    if (!Json::parseFromStream(b, in, &v, &errs) || !v.isObject()) {
        *why = "the body is not a JSON object";
        return std::nullopt;
    }
    return v;
}

// The member `key` as text: a string, or a whole number (a test's minutes).
std::optional<std::string> TextMember(const Json::Value& v, const char* key) {
    const Json::Value& m = v[key];
    if (m.isString()) return m.asString();
    if (m.isIntegral() && !m.isBool()) return std::to_string(m.asInt64());
    return std::nullopt;
}

// The HTTP status of each refusal of the host's.
unsigned StatusOf(jx3engine::CommandError e) {
    using E = jx3engine::CommandError;
    switch (e) {
        case E::None:
            return 202;
        case E::UnknownUps:
            return 404;
        case E::NotSupported:
        case E::InvalidValue:
            return 400;
        case E::Disabled:
        case E::AccessDenied:
            return 403;
        case E::Stale:
            return 503;
        case E::QueueFull:
        case E::ShutdownPending:
            return 409;
    }
    return 500;
}

bool StartsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

bool EndsWith(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string CookieLine(const Request& req, const std::string& value, bool secure, bool clear) {
    return SessionCookieName(req.local.port()) + "=" + value +
           "; Path=/; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "") +
           (clear ? "; Max-Age=0" : "");
}

void AppendOutcome(std::string& o, const jx3engine::CommandEvent& e) {
    o += "{\"outcome\":";
    jx3common::AppendJsonText(o, jx3engine::CommandOutcomeName(e.outcome));
    o += ",\"detail\":";
    jx3common::AppendJsonText(o, e.detail);
    o += ",\"at\":" + std::to_string(e.at);
    o += ",\"final\":";
    o += e.final ? "true" : "false";
    o += '}';
}

}  // namespace

const Sessions::Session* WebExport::SessionOf(const Request& req) {
    bool repeated = false;
    const std::string* cookie = req.Field("cookie", &repeated);
    if (cookie == nullptr) return nullptr;
    const auto id = CookieValue(*cookie, SessionCookieName(req.local.port()));
    if (!id) return nullptr;
    const Sessions::Session* s = sessions_.Find(*id, std::chrono::steady_clock::now());
    if (s == nullptr || s->user >= config_.users.size()) return nullptr;
    return s;
}

void WebExport::Refuse(const Request& req, const std::string& what, const std::string& who,
                       unsigned status, const std::string& why, const Respond& respond) {
    // As the UPS network server says it; counted rather than written when
    // one address sends many (a stranger decides how often).
    const std::string address = jx3auth::GateKey(req.peer.address());
    log_.Note("refused " + address + " " + who,
              "web: " + what + " from " + (who.empty() ? "(no user)" : jx3auth::Printable(who)) +
                  " at " + jx3http::EndpointText(req.peer) + " refused: " + why,
              "web: requests refused from " + address + (who.empty() ? "" : " for " + who),
              std::chrono::steady_clock::now());
    ArmLogTimer();
    respond(JsonError(status, why));
}

// The POST routes; false for a path that is none of them.
bool WebExport::Posted(const Request& req, const Respond& respond) {
    const std::string& p = req.path;
    constexpr const char* kUpsApi = "/api/ups/";
    constexpr const char* kCommand = "/command";
    const bool login = p == "/api/login";
    const bool logout = p == "/api/logout";
    const bool command = StartsWith(p, kUpsApi) && EndsWith(p, kCommand) &&
                         p.size() > std::strlen(kUpsApi) + std::strlen(kCommand);
    if (!login && !logout && !command) return false;
    // A GET never changes anything, nor does it log anyone in.
    if (req.method != "POST") {
        respond(jx3http::MethodNotAllowed("POST"));
        return true;
    }
    const std::string what = "POST " + jx3auth::Printable(p);
    // Another site's page may make the browser send this, cookie and all;
    // the browser then names that site here.
    bool repeated = false;
    const std::string* origin = req.Field("origin", &repeated);
    if (origin == nullptr || !OriginIsOurs(*origin, Secure(), req.local, config_.hosts)) {
        Refuse(req, what, "", 403,
               origin == nullptr
                   ? "the request has no Origin of this page"
                   : "the request's Origin " + jx3auth::Printable(*origin) + " is not this page",
               respond);
        return true;
    }
    const std::string* type = req.Field("content-type");
    if (type == nullptr || !StartsWith(*type, "application/json")) {
        Refuse(req, what, "", 415, "the body must be application/json", respond);
        return true;
    }
    if (login) {
        Login(req, respond);
        return true;
    }
    if (logout) {
        if (const Sessions::Session* s = SessionOf(req)) {
            JX3_LOG("web: " << config_.users[s->user].name << " logged out at "
                            << jx3http::EndpointText(req.peer));
            sessions_.Close(s->id);
        }
        Response r = JsonAnswer(200, "{\"user\":null}");
        r.headers.emplace_back("Set-Cookie", CookieLine(req, "", Secure(), true));
        respond(std::move(r));
        return true;
    }
    const std::string seg =
        p.substr(std::strlen(kUpsApi), p.size() - std::strlen(kUpsApi) - std::strlen(kCommand));
    const auto name = DecodeSegment(seg);
    const Sessions::Session* s = SessionOf(req);
    // On loopback too: the page is open there without a login, a command
    // never is. Asked before the UPS, so that a stranger learns no names.
    if (s == nullptr) {
        Refuse(req, "command for " + jx3auth::Printable(name.value_or(seg)), "", 401,
               "not logged in: log in with the page's form", respond);
        return true;
    }
    const jx3auth::User& user = config_.users[s->user];
    for (const UpsState& u : upses_)
        if (name && u.info.name == *name && user.Allows(u.info.name)) {
            SendCommand(u, *s, req, respond);
            return true;
        }
    respond(JsonError(404, "no such UPS"));
    return true;
}

void WebExport::Login(const Request& req, const Respond& respond) {
    std::string why;
    auto body = JsonBody(req, &why);
    if (!body) return Refuse(req, "login", "", 400, why + " of \"user\" and \"password\"", respond);
    for (const std::string& key : body->getMemberNames())
        if (key != "user" && key != "password")
            return Refuse(req, "login", "", 400,
                          "unknown member \"" + jx3auth::Printable(key) + "\" (user, password)",
                          respond);
    if (!(*body)["user"].isString() || !(*body)["password"].isString())
        return Refuse(req, "login", "", 400, "\"user\" and \"password\" must be strings", respond);
    Check check;
    check.req = req;
    // The password is in the body: the check's copy keeps it only in
    // `password`, which is wiped once checked.
    explicit_bzero(check.req.body.data(), check.req.body.size());
    check.req.body.clear();
    check.respond = respond;
    check.address = jx3auth::GateKey(req.peer.address());
    check.user = (*body)["user"].asString();
    check.password = (*body)["password"].asString();
    check.form = true;
    if (config_.users.empty()) {
        explicit_bzero(check.password.data(), check.password.size());
        return Refuse(req, "login", check.user, 403,
                      "no users are configured (the settings key nutUsers)", respond);
    }
    QueueCheck(std::move(check));
}

void WebExport::LoggedIn(const Request& req, const jx3auth::User* user, const Respond& respond,
                         const char* why) {
    if (user == nullptr) return respond(JsonError(401, why));
    const std::size_t index = static_cast<std::size_t>(user - config_.users.data());
    const Sessions::Session* s = nullptr;
    try {
        s = &sessions_.Open(index, std::chrono::steady_clock::now());
    } catch (const std::exception& e) {
        JX3_LOG_ERROR("web: cannot open a session: " << e.what());
        return respond(JsonError(503, std::string("no session can be made now: ") + e.what()));
    }
    JX3_LOG("web: " << user->name << " logged in at " << jx3http::EndpointText(req.peer));
    std::string o = "{\"user\":" + jx3common::JsonText(user->name) +
                    ",\"token\":" + jx3common::JsonText(s->token) + "}";
    Response r = JsonAnswer(200, std::move(o));
    r.headers.emplace_back("Set-Cookie", CookieLine(req, s->id, Secure(), false));
    respond(std::move(r));
}

// GET /api/session: who is logged in with the form. Never the token: the
// cookie alone (which a server on another port of the machine is sent too)
// must not get it.
void WebExport::SessionInfo(const Request& req, const Respond& respond) {
    const Sessions::Session* s = SessionOf(req);
    std::string o = "{\"user\":";
    o += s != nullptr ? jx3common::JsonText(config_.users[s->user].name) : "null";
    o += ",\"commands\":";
    o += config_.commands.allowed() && config_.commands.submit ? "true" : "false";
    o += ",\"users\":";
    o += config_.users.empty() ? "false" : "true";
    respond(JsonAnswer(200, o + "}"));
}

// GET /api/ups/NAME/commands: what the logged-in user may send this UPS,
// and the delays a shutdown sends.
void WebExport::CommandList(const UpsState& ups, const Request& req, const Respond& respond) {
    const Sessions::Session* s = SessionOf(req);
    const jx3auth::User* user = s != nullptr ? &config_.users[s->user] : nullptr;
    const bool allowed = config_.commands.allowed() && config_.commands.submit;
    std::string o = "{\"ups\":" + jx3common::JsonText(ups.info.name);
    o += ",\"allowed\":";
    o += allowed ? "true" : "false";
    o += ",\"user\":";
    o += user != nullptr ? jx3common::JsonText(user->name) : "null";
    o += ",\"delays\":";
    const auto delays =
        config_.commands.delays ? config_.commands.delays(ups.info.data_id) : std::nullopt;
    if (delays) {
        o += "{\"shutdown\":" + std::to_string(delays->shutdown) +
             ",\"start\":" + std::to_string(delays->start) + "}";
    } else {
        o += "null";
    }
    o += ",\"commands\":[";
    bool first = true;
    if (allowed && user != nullptr && user->Allows(ups.info.name)) {
        for (const jx3driver::UpsCommandRow& row : jx3driver::kUpsCommands) {
            if (!user->MayCommand(row.name)) continue;
            if (!first) o += ',';
            first = false;
            o += "{\"name\":";
            jx3common::AppendJsonText(o, row.name);
            o += ",\"desc\":";
            jx3common::AppendJsonText(o, row.desc);
            o += ",\"shutdown\":";
            o += row.shutdown ? "true" : "false";
            o += ",\"value\":";
            if (row.arg == jx3driver::CommandArg::TestMinutes) {
                o += "{\"low\":" + std::to_string(row.low) +
                     ",\"high\":" + std::to_string(row.high) + "}";
            } else {
                o += "null";
            }
            o += '}';
        }
    }
    respond(JsonAnswer(200, o + "]}"));
}

void WebExport::SendCommand(const UpsState& ups, const Sessions::Session& session,
                            const Request& req, const Respond& respond) {
    const std::string what = "command for " + ups.info.name;
    const Sessions::Session* s = &session;
    const jx3auth::User& user = config_.users[s->user];
    bool repeated = false;
    const std::string* token = req.Field(kTokenHeader, &repeated);
    if (token == nullptr || !SameSecret(*token, s->token))
        return Refuse(req, what, user.name, 403,
                      token == nullptr ? "the request has no token of the session"
                                       : "the request's token is not the session's",
                      respond);
    std::string why;
    const auto body = JsonBody(req, &why);
    if (!body) return Refuse(req, what, user.name, 400, why + " of \"command\"", respond);
    for (const std::string& key : body->getMemberNames())
        if (key != "command" && key != "value")
            return Refuse(req, what, user.name, 400,
                          "unknown member \"" + jx3auth::Printable(key) + "\" (command, value)",
                          respond);
    const auto command = TextMember(*body, "command");
    if (!command || !(*body)["command"].isString())
        return Refuse(req, what, user.name, 400, "\"command\" must be a command's name", respond);
    std::string value;
    if (body->isMember("value")) {
        const auto v = TextMember(*body, "value");
        if (!v)
            return Refuse(req, what, user.name, 400, "\"value\" must be text or a whole number",
                          respond);
        value = *v;
    }
    const std::string asked = "INSTCMD " + ups.info.name + " " + jx3auth::Printable(*command);
    const jx3driver::UpsCommandRow* row = jx3driver::UpsCommandNamed(*command);
    if (row == nullptr) return Refuse(req, asked, user.name, 400, "no such command", respond);
    if (!config_.commands.allowed() || !config_.commands.submit)
        return Refuse(req, asked, user.name, 403,
                      "commands are not enabled on this host (--allow-commands)", respond);
    if (!user.MayCommand(row->name))
        return Refuse(req, asked, user.name, 403,
                      row->shutdown ? "the user's instcmds do not list it (a shutdown is listed "
                                      "by name, \"all\" is not enough)"
                                    : "the user's instcmds do not list it",
                      respond);
    jx3engine::CommandRequest request;
    request.data_id = ups.info.data_id;
    request.command = std::string(row->name);
    request.value = value;
    request.who = user.name;
    request.where = "web client " + jx3http::EndpointText(req.peer);
    request.may_shutdown = true;  // the user lists it (a shutdown only by name)
    jx3engine::CommandDone done = [this, alive = alive_](const jx3engine::CommandEvent& e) {
        if (!*alive) return;
        // Outcomes may come before the command is filed: the same entry.
        tracked_[e.id].outcomes.push_back(e);
        while (tracked_.size() > kMaxTracked) tracked_.erase(tracked_.begin());
    };
    const jx3engine::CommandSubmitted r = config_.commands.submit(request, std::move(done));
    if (r.error != jx3engine::CommandError::None)  // the host logged why
        return respond(JsonError(StatusOf(r.error), r.why, CommandErrorCode(r.error)));
    Tracked& t = tracked_[r.id];
    t.ups = ups.info.name;
    t.command = request.command;
    t.value = value;
    t.who = user.name;
    t.asked = config_.now();
    while (tracked_.size() > kMaxTracked) tracked_.erase(tracked_.begin());
    std::string o = "{\"id\":" + std::to_string(r.id) +
                    ",\"ups\":" + jx3common::JsonText(ups.info.name) +
                    ",\"command\":" + jx3common::JsonText(request.command) + "}";
    respond(JsonAnswer(202, std::move(o)));
}

// GET /api/commands/ID: what became of a command sent from the page.
void WebExport::CommandStatus(const std::string& text, const jx3auth::User* user,
                              const Respond& respond) {
    uint64_t id = 0;
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return respond(JsonError(404, "no such command"));
    id = std::stoull(text);
    const auto it = tracked_.find(id);
    if (it == tracked_.end() || it->second.ups.empty())
        return respond(JsonError(404, "no such command"));
    const Tracked& t = it->second;
    if (user != nullptr && !user->Allows(t.ups)) return respond(JsonError(404, "no such command"));
    std::string o = "{\"id\":" + std::to_string(id);
    o += ",\"ups\":" + jx3common::JsonText(t.ups);
    o += ",\"command\":" + jx3common::JsonText(t.command);
    o += ",\"value\":" + jx3common::JsonText(t.value);
    o += ",\"who\":" + jx3common::JsonText(t.who);
    o += ",\"asked\":" + std::to_string(t.asked);
    // The latest outcome; "queued" before the UPS said anything.
    o += ",\"outcome\":";
    jx3common::AppendJsonText(o, t.outcomes.empty()
                                     ? std::string("queued")
                                     : jx3engine::CommandOutcomeName(t.outcomes.back().outcome));
    o += ",\"final\":";
    o += !t.outcomes.empty() && t.outcomes.back().final ? "true" : "false";
    o += ",\"outcomes\":[";
    for (std::size_t i = 0; i < t.outcomes.size(); ++i) {
        if (i) o += ',';
        AppendOutcome(o, t.outcomes[i]);
    }
    respond(JsonAnswer(200, o + "]}"));
}

}  // namespace jx3web
