/*
 * Starts Chromium as a child process and drives it with JSON messages over two pipes. The
 * constructor forks, opens a page target and attaches to it; the session id it gets back addresses
 * the page in later calls. Navigate, Eval and Screenshot each go through Call, which writes one
 * request and blocks until the answer with its id arrives, and WaitFor repeats Eval. buf_ carries
 * bytes read but not yet used from one call to the next. Stop ends the process and closes the
 * pipes.
 */
#include "exports/web/tests/browser.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace webtest {

namespace {

// One protocol call's answer; a page that is loading or a machine that is
// busy may take long, never this long.
constexpr double kCallTimeout = 60.0;

// Gathers six bits per character and gives out a byte whenever eight are there. "TQ==" gives 19
// and 16, twelve bits in all: the top eight are 77, "M", and the four left over are dropped.
// Padding and line breaks are skipped.
std::string Base64Decode(const std::string& in) {
    auto digit = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (const char c : in) {
        const int d = digit(c);
        if (d < 0) continue;
        acc = (acc << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Bits already given out stay in acc above the wanted byte, so the mask is needed; in
            // time they shift out of the unsigned value.
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace

Browser::Browser(const std::string& profile_dir, int width, int height) {
    ::mkdir(profile_dir.c_str(), 0700);
    log_path_ = profile_dir + "/chromium.log";
    int in[2], out[2];
    // Close-on-exec keeps our ends out of the browser. If it held a copy of the write end of its
    // own input, it would not see end of file when we close ours.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    std::vector<std::string> args = {
        kChromium,
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--remote-debugging-pipe",
        "--user-data-dir=" + profile_dir,
        "--window-size=" + std::to_string(width) + "," + std::to_string(height),
        "about:blank"};
    // Chromium's sandbox refuses to run as root; elsewhere it stays on.
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid_ == 0) {
        // Descriptors 3 and 4 as the protocol wants them; the log on 1 and 2.
        const int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The pipe ends may already be numbered 3 or 4, and dup2 of a descriptor onto itself
        // leaves its close-on-exec flag set, so exec would close it. The copies made by dup do not
        // carry the flag.
        const int r = ::dup(in[0]);
        const int w = ::dup(out[1]);
        if (log < 0 || r < 0 || w < 0 || ::dup2(r, 3) < 0 || ::dup2(w, 4) < 0 ||
            ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0)
            ::_exit(127);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(kChromium, argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The browser's ends are closed on this side by now, so a read gives end of file once the
    // browser's side is gone, instead of waiting out the timeout.
    to_ = in[1];
    from_ = out[0];
    try {
        Json::Value p;
        p["url"] = "about:blank";
        // These first two calls go to the browser itself, as there is no session yet; "flatten"
        // lets later messages name the session in a plain sessionId member.
        const std::string target = Call("Target.createTarget", p, false)["targetId"].asString();
        Json::Value a;
        a["targetId"] = target;
        a["flatten"] = true;
        session_ = Call("Target.attachToTarget", a, false)["sessionId"].asString();
        Call("Page.enable", Json::Value(Json::objectValue), true);
        Call("Runtime.enable", Json::Value(Json::objectValue), true);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the child and the
        // pipes are released here.
        Stop();
        throw;
    }
}

Browser::~Browser() {
    Stop();
}

void Browser::Stop() {
    // pid_ is set back to -1 once the child is reaped, which makes a second call do nothing.
    if (pid_ <= 0) return;
    try {
        if (to_ >= 0) {
            const std::string msg =
                R"({"id":999999,"method":"Browser.close"})" + std::string(1, '\0');
            [[maybe_unused]] const ssize_t n = ::write(to_, msg.data(), msg.size());
        }
    } catch (...) {
    }
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    to_ = from_ = -1;
    // Its helpers (renderer, zygote) go with it; a browser that does not
    // stop within the time is killed.
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        // WNOHANG keeps the wait bounded: 200 tries 50 ms apart give the browser about ten
        // seconds. Reaping it also leaves no zombie behind.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// Sends one request and returns its "result"; an "error" answer, a closed pipe or the timeout
// throws. `in_page` adds the session id, so it needs session_ to be set.
Json::Value Browser::Call(const std::string& method, const Json::Value& params, bool in_page) {
    const int id = next_id_++;
    Json::Value msg;
    msg["id"] = id;
    msg["method"] = method;
    msg["params"] = params;
    if (in_page) msg["sessionId"] = session_;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    std::string text = Json::writeString(w, msg);
    text += '\0';
    // A pipe may take only part of a long message, so the rest is written in further rounds.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(to_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the browser is gone (" + method + ")\n" + Log());
        done += static_cast<std::size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(kCallTimeout * 1000));
    for (;;) {
        // Every whole message read: events are dropped, the answer taken.
        for (std::size_t end; (end = buf_.find('\0')) != std::string::npos;) {
            const std::string one = buf_.substr(0, end);
            // Taken out before parsing, so a message that does not parse is not found again. A
            // partial message stays in buf_ until its zero byte arrives.
            buf_.erase(0, end + 1);
            Json::CharReaderBuilder b;
            Json::Value v;
            std::string errs;
            std::istringstream in(one);
            if (!Json::parseFromStream(b, in, &v, &errs)) continue;
            // Events carry no id. A late answer to a call that timed out has an older id and is
            // dropped too.
            if (!v.isMember("id") || v["id"].asInt() != id) continue;
            if (v.isMember("error"))
                throw std::runtime_error(method + ": " + v["error"]["message"].asString());
            return v["result"];
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) throw std::runtime_error("no answer to " + method + "\n" + Log());
        pollfd p{from_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        // When poll times out, the next round finds no time left and throws there.
        if (r <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(from_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw std::runtime_error("the browser closed the pipe (" + method + ")\n" + Log());
        buf_.append(chunk, static_cast<std::size_t>(n));
    }
}

// Returns once the navigation is accepted or has failed, not when the page has finished loading;
// callers wait for the content with WaitFor.
void Browser::Navigate(const std::string& url) {
    Json::Value p;
    p["url"] = url;
    const Json::Value r = Call("Page.navigate", p, true);
    if (r.isMember("errorText"))
        throw std::runtime_error("cannot load " + url + ": " + r["errorText"].asString());
}

Json::Value Browser::Eval(const std::string& expression) {
    Json::Value p;
    p["expression"] = expression;
    p["returnByValue"] = true;
    p["awaitPromise"] = true;
    const Json::Value r = Call("Runtime.evaluate", p, true);
    if (r.isMember("exceptionDetails"))
        throw std::runtime_error(expression + ": " +
                                 r["exceptionDetails"]["exception"]["description"].asString());
    // An expression that gives undefined has no "value" member, so the caller gets a null
    // Json::Value.
    return r["result"]["value"];
}

bool Browser::WaitFor(const std::string& expression, double timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(timeout_s * 1000));
    for (;;) {
        // A page between two documents has no result: not yet.
        Json::Value v;
        try {
            v = Eval(expression);
        } catch (const std::runtime_error&) {
        }
        // Only a real boolean counts: an expression giving 1 or a text never ends the wait, so
        // callers write a comparison. The time is checked after the evaluation, so even a timeout
        // of zero tries once.
        if (v.isBool() && v.asBool()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string Browser::Screenshot() {
    Json::Value p;
    p["format"] = "png";
    return Base64Decode(Call("Page.captureScreenshot", p, true)["data"].asString());
}

std::string Browser::Log() const {
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    std::string t = s.str();
    // Only the last 4000 bytes, which keeps the failure messages built from it short.
    return t.size() > 4000 ? t.substr(t.size() - 4000) : t;
}

}  // namespace webtest
