// jx3-sim: a simulated JX3-50M UPS on a pseudo-terminal or a serial port.
#include <fcntl.h>
#include <grp.h>
#include <json/reader.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/numbers.h"
#include "common/tty_speed.h"
#include "sim/ups_sim.h"

namespace {

// Once true it stays true, since nothing clears it: the serving loop and the exit status chosen
// after it both read the same answer.
std::atomic<bool> g_stop{false};
// SIGHUP: read the scenario file again. Serving pauses on either signal.
std::atomic<bool> g_reload{false};
// The one flag that Simulator::Serve is given. Each handler sets its own flag first and this one
// last, so code that sees the pause also finds its reason already set.
std::atomic<bool> g_pause{false};
// A handler can interrupt the program at any point. An atomic built on a lock could then wait for
// ever on a lock held by the very code it interrupted.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void OnSignal(int) {
    g_stop = true;
    g_pause = true;
}

void OnHangup(int) {
    g_reload = true;
    g_pause = true;
}

// Bad input: one line on standard error, status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Keeps an error to one line of output. Line breaks become spaces first, so that trailing ones are
// trimmed too: "a\nb\n" ends as "a b".
std::string OneLine(std::string s) {
    for (char& c : s) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Used at start and again on every SIGHUP. The UsageError ends the program at start, but on a
// reload the serving loop catches it and keeps the scenario in use.
Json::Value ReadScenario(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("cannot read scenario " + path + ": " + std::strerror(errno));
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    Json::Value doc;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &doc, &errors)) {
        throw UsageError("scenario " + path + " is not JSON: " + OneLine(errors));
    }
    return doc;
}

speed_t SpeedOf(int baud) {
    const speed_t speed = jx3common::TtySpeed(baud);
    if (speed == B0) throw UsageError("unsupported baud rate " + std::to_string(baud));
    return speed;
}

// Opens a real serial port raw, 8N1, no flow control.
int OpenPort(const std::string& path, int baud) {
    // Resolved before the port is opened: a refused rate throws while there is no descriptor to
    // close.
    const speed_t speed = SpeedOf(baud);
    // O_NOCTTY keeps the port from becoming the controlling terminal, where line events could send
    // this process signals.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw UsageError("cannot open " + path + ": " + std::strerror(errno));
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        // Saved because close() may overwrite errno before the message is built.
        const int e = errno;
        close(fd);
        throw UsageError(path + " is not a serial port: " + std::strerror(e));
    }
    // cfmakeraw does not touch the stop bits, hardware flow control, IXOFF or IXANY. They would
    // stay as the port's last user left them, hence the explicit clearing that follows.
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem control lines, so a cable without carrier detect works; CREAD turns
    // the receiver on.
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // A blocking read returns as soon as one byte is there, with no timer running.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        const int e = errno;
        close(fd);
        throw UsageError("cannot set up " + path + ": " + std::strerror(e));
    }
    // Drops bytes received or queued under the old settings, so that they are not taken for the
    // start of a command.
    tcflush(fd, TCIOFLUSH);
    return fd;
}

// A symlink to the pty slave, removed on exit unless another simulator has
// taken the name over meanwhile.
class Link {
  public:
    // symlink() refuses a name that exists, so an old one is removed first; finding none (ENOENT)
    // is the normal case. A throw here means that the destructor does not run.
    Link(std::string path, const std::string& target) : path_(std::move(path)), target_(target) {
        if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
            throw UsageError("cannot replace " + path_ + ": " + std::strerror(errno));
        }
        if (symlink(target.c_str(), path_.c_str()) != 0) {
            throw UsageError("cannot link " + path_ + ": " + std::strerror(errno));
        }
    }
    // Compares where the link points now with the target it was made for. If it cannot be read or
    // points elsewhere, the path is left alone. readlink() writes no terminating zero, so the
    // string is built from the returned length.
    ~Link() {
        char buf[256];
        const ssize_t n = readlink(path_.c_str(), buf, sizeof buf);
        if (n >= 0 && std::string(buf, static_cast<std::size_t>(n)) == target_) {
            unlink(path_.c_str());
        }
    }
    // A copy's destructor would remove the link while the original still needs it.
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

  private:
    std::string path_;
    std::string target_;
};

gid_t GroupId(const std::string& name) {
    // Digits are a number, in the options' grammar; the largest gid means
    // "no group" to chown.
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
        const std::optional<uint64_t> gid = jx3common::PlainWhole(name);
        if (!gid || *gid >= UINT32_MAX)
            throw UsageError("--group " + name + ": \"" + name +
                             "\" is not a whole number from 0 to 4294967294");
        return static_cast<gid_t>(*gid);
    }
    std::vector<char> buf(16384);
    group g{};
    group* found = nullptr;
    if (getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        throw UsageError("--group " + name + ": no such group");
    return found->gr_gid;
}

// Four octal digits at most, so stoul cannot overflow. "0660" passes; "0750" is refused, because
// 0750 & ~0666 leaves the execute bits 0110.
mode_t ModeOf(const std::string& text) {
    if (text.empty() || text.size() > 4 || text.find_first_not_of("01234567") != std::string::npos)
        throw UsageError("--mode " + text + ": not an octal mode such as 0660");
    const unsigned long m = std::stoul(text, nullptr, 8);
    // Read and write bits only: a terminal is no program or directory.
    if ((m & ~0666UL) != 0) throw UsageError("--mode " + text + ": only read and write bits");
    return static_cast<mode_t>(m);
}

// An int option in the host's number grammar (plain decimal: no "010",
// "1e2" or "-1"). The help keeps the words CLI11's own checks print there.
CLI::Validator Count(int low) {
    CLI::Validator v = jx3common::WholeNumber(static_cast<uint64_t>(low), INT_MAX);
    v.description(low > 0 ? "POSITIVE" : "NONNEGATIVE");
    return v;
}

// The command line as given.
struct Args {
    std::string port, link, scenario_file, log_file, group, mode, flip_at;
    std::string commands = "ack";
    std::string test_outcome = "pass";
    bool no_drift = false;
    jx3sim::SimOptions o;
};

// The names of the poll commands, which the fault options may single out.
std::vector<std::string> PollCommandNames() {
    std::vector<std::string> names;
    for (std::size_t k = 0; k < jx3driver::kPollCommandCount; ++k)
        names.emplace_back(jx3driver::kCommands[k].name);
    return names;
}

void AddOptions(CLI::App& app, Args& a) {
    jx3sim::SimOptions& o = a.o;
    app.set_version_flag("--version", "jx3-sim " JX3_VERSION);
    app.add_option("--port", a.port, "Serve this serial port instead of a new pseudo-terminal");
    app.add_option("--link", a.link, "Also make this path a symlink to the pseudo-terminal");
    app.add_option("--group", a.group,
                   "Give the pseudo-terminal to this group (name or number), e.g. jx3 for the "
                   "service (needs root or membership of the group)")
        ->type_name("GROUP");
    app.add_option("--mode", a.mode, "The pseudo-terminal's permissions, octal, e.g. 0660")
        ->type_name("MODE");
    app.add_option("--scenario", a.scenario_file, "JSON file with the answers' fields");
    app.add_option("--seed", o.seed, "Seed of the readings' drift")
        ->check(jx3common::WholeNumber(0, UINT32_MAX))
        ->capture_default_str();
    app.add_flag("--no-drift", a.no_drift, "Keep the built-in readings constant");
    app.add_flag("--line-rate", o.line_rate, "Pace the answers' bytes at the baud rate");
    app.add_flag("--close-paren", o.close_paren,
                 "End every answer with \")\" before its carriage return, as some firmware does");
    app.add_option("--baud", o.baud, "Line speed")->capture_default_str()->check(Count(1));
    app.add_option("--chunk", o.chunk, "Write answers in chunks of N bytes")->check(Count(0));
    app.add_option("--chunk-pause-ms", o.chunk_pause_ms, "Pause between chunks")->check(Count(0));
    for (const jx3sim::FaultRow& f : jx3sim::kFaultRows)
        app.add_option(std::string("--") + f.name + "-every", o.*f.every, f.help)->check(Count(0));
    app.add_option("--flip-at", a.flip_at,
                   "BYTE.BIT: the byte (from the answer's \"(\", from 0) and bit (0-7) "
                   "--flip-every flips")
        ->check([](const std::string& t) {
            const std::size_t dot = t.find('.');
            const bool ok = dot != std::string::npos && dot > 0 && dot + 2 == t.size() &&
                            t.find_first_not_of("0123456789") == dot && t[dot + 1] >= '0' &&
                            t[dot + 1] <= '7' && dot < 5;
            return ok ? std::string() : std::string("BYTE.BIT, e.g. 40.0");
        });
    app.add_option("--faults-on", o.faults_on,
                   "The *-every options count only this command's answers (RT, Q1 or Q6)")
        ->check(CLI::IsMember(PollCommandNames()));
    app.add_option("--commands", a.commands,
                   "How the commands (T, TL, Tnn, CT, Q, Sn, SnRmmmm, C) are taken: ack answers "
                   "\"(ACK\" and acts, silent acts without an answer, nak answers \"(NAK\", "
                   "ignore neither answers nor acts")
        ->check(CLI::IsMember(std::vector<std::string>(std::begin(jx3sim::kCommandModeNames),
                                                       std::end(jx3sim::kCommandModeNames))))
        ->type_name("MODE")
        ->capture_default_str();
    app.add_option("--minute-seconds", o.minute_seconds,
                   "Seconds a minute of the commands lasts (tests, shutdown delays; the quick "
                   "test's 10 s scaled the same)")
        ->check([](const std::string& t) {
            char* end = nullptr;
            const double v = std::strtod(t.c_str(), &end);
            const bool ok = !t.empty() && *end == '\0' && v >= 0.01 && v <= 3600.0;
            return ok ? std::string() : std::string("seconds from 0.01 to 3600");
        })
        ->type_name("SECONDS")
        ->capture_default_str();
    app.add_option("--test-outcome", a.test_outcome,
                   "What a battery test shows while it runs: pass (the voltage sags a little), "
                   "battery-low (the battery low bit), ups-failed (the UPS failed bit), weak (the "
                   "battery voltage sags by a quarter)")
        ->check(CLI::IsMember(std::vector<std::string>(std::begin(jx3sim::kTestOutcomeNames),
                                                       std::end(jx3sim::kTestOutcomeNames))))
        ->type_name("OUTCOME")
        ->capture_default_str();
    app.add_option("--log", a.log_file,
                   "Append one JSON line per command answered (- : standard output, after the "
                   "pseudo-terminal's path)");
}

// Parses the command line into `a`; an exit status when it only asked for
// the help or the version.
std::optional<int> Parse(int argc, char** argv, Args& a) {
    CLI::App app{
        "Simulated JX3-50M three-phase UPS: answers RT, Q1 and Q6 on a pseudo-terminal "
        "(its path is the first line of standard output) or on a serial port.",
        "jx3-sim"};
    AddOptions(app, a);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::cout << app.version() << std::endl;
        return 0;
    } catch (const CLI::ParseError& e) {
        throw UsageError(OneLine(e.what()));
    }
    return std::nullopt;
}

// What the pseudo-terminal is given: a group, a mode.
struct PtyAccess {
    std::optional<gid_t> gid;
    std::optional<mode_t> perms;
};

// The options that depend on one another, and the scenario file read.
PtyAccess Settle(Args& a) {
    jx3sim::SimOptions& o = a.o;
    if (!a.flip_at.empty()) {
        const std::size_t dot = a.flip_at.find('.');
        o.flip_byte = std::stoi(a.flip_at.substr(0, dot));
        o.flip_bit = a.flip_at[dot + 1] - '0';
    }
    if (!a.link.empty() && !a.port.empty()) throw UsageError("--link needs the pseudo-terminal");
    if ((!a.group.empty() || !a.mode.empty()) && !a.port.empty())
        throw UsageError("--group and --mode are for the pseudo-terminal");
    PtyAccess access;
    if (!a.group.empty()) access.gid = GroupId(a.group);
    if (!a.mode.empty()) access.perms = ModeOf(a.mode);
    o.drift = !a.no_drift;
    for (int k = 0; k < static_cast<int>(std::size(jx3sim::kCommandModeNames)); ++k)
        if (a.commands == jx3sim::kCommandModeNames[k]) o.command_mode = k;
    for (int k = 0; k < static_cast<int>(std::size(jx3sim::kTestOutcomeNames)); ++k)
        if (a.test_outcome == jx3sim::kTestOutcomeNames[k]) o.test_outcome = k;
    if (!a.scenario_file.empty()) o.scenario = ReadScenario(a.scenario_file);
    return access;
}

jx3sim::Simulator MakeSimulator(const jx3sim::SimOptions& o) {
    try {
        return jx3sim::Simulator(o);
    } catch (const std::invalid_argument& e) {
        throw UsageError(OneLine(e.what()));
    }
}

// Where the answer log goes (--log): standard output, `stream` opened on
// the file, or nowhere.
std::ostream* OpenLog(const std::string& log_file, std::ofstream& stream) {
    if (log_file == "-") return &std::cout;
    if (log_file.empty()) return nullptr;
    stream.open(log_file, std::ios::app | std::ios::binary);
    if (!stream) throw UsageError("cannot open log " + log_file + ": " + std::strerror(errno));
    return &stream;
}

void InstallSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = OnHangup;
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Serves until stopped; a SIGHUP swaps in a simulator made from the
// scenario file as it now reads (its counters and drift start over) and
// serving goes on from the next command.
void Serve(jx3sim::Simulator& sim, int fd, const Args& a) {
    for (;;) {
        sim.Serve(fd, g_pause);
        if (g_stop || !g_reload) return;
        g_reload = false;
        g_pause = false;
        if (g_reload || g_stop) g_pause = true;
        if (a.scenario_file.empty()) {
            std::cerr << "jx3-sim: SIGHUP without --scenario: nothing to read" << std::endl;
            continue;
        }
        try {
            jx3sim::SimOptions next = a.o;
            next.scenario = ReadScenario(a.scenario_file);
            jx3sim::Simulator fresh(next);
            fresh.on_answer = sim.on_answer;
            sim = std::move(fresh);
            std::cerr << "jx3-sim: scenario read again from " << a.scenario_file << std::endl;
        } catch (const std::exception& e) {
            std::cerr << "jx3-sim: scenario kept, " << OneLine(e.what()) << std::endl;
        }
    }
}

int ServePort(jx3sim::Simulator& sim, const Args& a) {
    const int fd = OpenPort(a.port, a.o.baud);
    std::cerr << "jx3-sim: serving " << a.port << " at " << a.o.baud << " baud" << std::endl;
    Serve(sim, fd, a);
    close(fd);
    if (!g_stop) {
        std::cerr << "jx3-sim: " << a.port << " closed or failed" << std::endl;
        return 1;
    }
    return 0;
}

int ServePty(jx3sim::Simulator& sim, const Args& a, const PtyAccess& access) {
    std::string slave;
    int master;
    try {
        master = jx3sim::OpenPty(&slave);
    } catch (const std::system_error& e) {
        std::cerr << "jx3-sim: " << e.what() << std::endl;
        return 1;
    }
    // A pty is its maker's, mode 0620: a service running as another user
    // (jx3) could not open it.
    if (access.gid && ::chown(slave.c_str(), static_cast<uid_t>(-1), *access.gid) != 0) {
        std::cerr << "jx3-sim: cannot give " << slave << " to group " << a.group << ": "
                  << std::strerror(errno) << std::endl;
        return 1;
    }
    if (access.perms && ::chmod(slave.c_str(), *access.perms) != 0) {
        std::cerr << "jx3-sim: cannot set the mode of " << slave << ": " << std::strerror(errno)
                  << std::endl;
        return 1;
    }
    std::unique_ptr<Link> symlink;
    if (!a.link.empty()) symlink = std::make_unique<Link>(a.link, slave);
    std::cout << slave << std::endl;
    // The master stays open for as long as we serve: a host that closes and
    // reopens the slave finds the same port again.
    Serve(sim, master, a);
    close(master);
    if (!g_stop) {
        std::cerr << "jx3-sim: " << slave << " failed" << std::endl;
        return 1;
    }
    return 0;
}

int Run(int argc, char** argv) {
    Args a;
    if (const std::optional<int> status = Parse(argc, argv, a)) return *status;
    const PtyAccess access = Settle(a);
    jx3sim::Simulator sim = MakeSimulator(a.o);
    std::ofstream log_stream;
    if (std::ostream* log = OpenLog(a.log_file, log_stream)) {
        sim.on_answer = [log](const std::string& command, const jx3sim::Reply& reply) {
            *log << jx3sim::LogLine(command, reply) << '\n' << std::flush;
        };
    }
    InstallSignals();
    return a.port.empty() ? ServePty(sim, a, access) : ServePort(sim, a);
}

}  // namespace

// Run throws for bad input instead of exiting, so its destructors have run by the time the message
// is printed here.
int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "jx3-sim: " << e.what() << std::endl;
        return 2;
    }
}
