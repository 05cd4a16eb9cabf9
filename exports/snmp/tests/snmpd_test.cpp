// jx3-host's UPS MIB through Debian's snmpd as the master agent, each test
// with a snmpd of its own (a loopback port, an AgentX socket in its folder,
// a configuration of its own), read with snmpget/snmpwalk by numeric OIDs,
// its notifications caught by snmptrapd.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using e2e::Process;
using e2e::TempDir;
using Clock = std::chrono::steady_clock;

constexpr double kLong = 60.0;  // seconds any one event may take on a loaded machine
constexpr const char* kSnmpd = "/usr/sbin/snmpd";
constexpr const char* kSnmptrapd = "/usr/sbin/snmptrapd";
constexpr const char* kSnmpget = "/usr/bin/snmpget";
constexpr const char* kSnmpwalk = "/usr/bin/snmpwalk";

constexpr const char* kUser = "monitor";
constexpr const char* kAuthPass = "auth-pass-0123";
constexpr const char* kPrivPass = "priv-pass-4567";

const std::string kUps = ".1.3.6.1.2.1.33";
const std::string kObj = kUps + ".1";

bool WaitUntil(const std::function<bool()>& done, double timeout_s = kLong) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(timeout_s));
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

unsigned short FreeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// The net-snmp programs with nothing of the machine's: no MIB files (OIDs
// stay numeric), no configuration or persistent state outside the folder.
std::vector<std::string> NetSnmp(const TempDir& dir, std::vector<std::string> argv) {
    std::vector<std::string> out = {"/usr/bin/env",
                                    "MIBS=",
                                    "MIBDIRS=" + dir.path(),
                                    "SNMPCONFPATH=" + dir / "snmpconf",
                                    "SNMP_PERSISTENT_DIR=" + dir / "persist",
                                    "HOME=" + dir.path()};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// Debian's snmpd as the master agent: SNMPv2c community "public", an
// SNMPv3 user with authentication and privacy, every context readable,
// notifications to `trap_port` when given.
class Master {
  public:
    // `body`: the configuration's lines beside the socket and the port,
    // instead of the tests' own.
    Master(const TempDir& dir, unsigned short trap_port = 0, std::string body = "")
        : dir_(dir), socket_(dir / "agentx.sock"), body_(std::move(body)) {
        // The port was free when picked; another test may take it first.
        for (int attempt = 1;; ++attempt) {
            port_ = FreeUdpPort();
            WriteConf(trap_port);
            try {
                Start();
                return;
            } catch (const std::runtime_error&) {
                if (attempt == 3) throw;
            }
        }
    }

    void Start() {
        process_ = std::make_unique<Process>(NetSnmp(
            dir_,
            {kSnmpd, "-f", "-Le", "-C", "-c", dir_ / "snmpd.conf", "-p", dir_ / "snmpd.pid"}));
        if (!process_->WaitForStderr("NET-SNMP version", kLong))
            throw std::runtime_error("snmpd did not start: " + process_->Err());
    }
    void Stop() {
        process_->Kill(SIGTERM);
        process_->Wait(kLong);
        process_.reset();
    }

    const std::string& socket() const { return socket_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    void WriteConf(unsigned short trap_port) {
        if (!body_.empty()) {
            e2e::WriteFile(dir_ / "snmpd.conf", "agentXSocket " + socket_ +
                                                    "\nagentaddress udp:127.0.0.1:" +
                                                    std::to_string(port_) + "\n" + body_);
            return;
        }
        std::string conf =
            "master agentx\n"
            "agentXSocket " +
            socket_ +
            "\n"
            "agentaddress udp:127.0.0.1:" +
            std::to_string(port_) +
            "\n"
            "dontLogTCPWrappersConnects yes\n"
            "com2sec readers default public\n"
            "group v2readers v2c readers\n"
            "view all included .1\n"
            "access v2readers \"\" any noauth prefix all none none\n"
            "createUser " +
            std::string(kUser) + " SHA \"" + kAuthPass + "\" AES \"" + kPrivPass +
            "\"\n"
            "group v3readers usm " +
            kUser +
            "\n"
            "access v3readers \"\" usm priv prefix all none none\n";
        if (trap_port != 0)
            conf += "trapsess -v 2c -c public udp:127.0.0.1:" + std::to_string(trap_port) + "\n";
        e2e::WriteFile(dir_ / "snmpd.conf", conf);
    }

    const TempDir& dir_;
    std::string socket_;
    std::string body_;
    unsigned short port_ = 0;
    std::unique_ptr<Process> process_;
};

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

Ran RunToEnd(std::vector<std::string> argv) {
    Process p(std::move(argv));
    Ran r;
    r.status = p.Wait(kLong);
    for (const std::string& l : p.OutLines()) r.out += l + "\n";
    r.err = p.Err();
    return r;
}

// "OID value" lines of -On -Oq, strings without their quotes.
std::map<std::string, std::string> Parse(const std::string& out) {
    std::map<std::string, std::string> m;
    std::size_t at = 0;
    for (std::size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = out.substr(at, nl - at);
        const std::size_t sp = line.find(' ');
        if (sp == std::string::npos || line.empty() || line[0] != '.') continue;
        std::string value = line.substr(sp + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        m[line.substr(0, sp)] = value;
    }
    return m;
}

enum class Auth { V2c, V3 };

// snmpget or snmpwalk of the master; `context` for SNMPv3 only.
std::vector<std::string> Client(const TempDir& dir, const Master& m, const char* program, Auth auth,
                                const std::string& context = "") {
    std::vector<std::string> a = {program, "-On", "-Oq", "-Ot", "-t", "2", "-r", "2"};
    if (auth == Auth::V2c) {
        a.insert(a.end(), {"-v2c", "-c", "public"});
    } else {
        a.insert(a.end(), {"-v3", "-l", "authPriv", "-u", kUser, "-a", "SHA", "-A", kAuthPass, "-x",
                           "AES", "-X", kPrivPass, "-n", context});
    }
    a.push_back(m.address());
    return NetSnmp(dir, a);
}

std::map<std::string, std::string> Walk(const TempDir& dir, const Master& m, Auth auth = Auth::V2c,
                                        const std::string& context = "") {
    std::vector<std::string> a = Client(dir, m, kSnmpwalk, auth, context);
    a.push_back(kUps);
    const Ran r = RunToEnd(a);
    return Parse(r.out);
}

std::map<std::string, std::string> Get(const TempDir& dir, const Master& m,
                                       const std::vector<std::string>& oids, Auth auth = Auth::V2c,
                                       const std::string& context = "") {
    std::vector<std::string> a = Client(dir, m, kSnmpget, auth, context);
    a.insert(a.end(), oids.begin(), oids.end());
    return Parse(RunToEnd(a).out);
}

// A fixed scenario; `q1_status` is Q1 field 7, `input1` Q6 field 0.
std::string Scenario(const std::string& q1_status = "00000001",
                     const std::string& input1 = "221.3") {
    return R"({"drift": false,
 "RT": ["JXPWR", "JX350", "V2.1", "3/3", "50", "0.90", "220", "50.0", "32", "76"],
 "Q1": ["221.3", "219.8", "220.4", "23", "49.9", "2.27", "28.5", ")" +
           q1_status + R"("],
 "Q6": [")" +
           input1 +
           R"(", "222.1", "220.6", "50.1", "220.2", "219.7", "220.9", "49.9", "023", "025", "021",
        "217.9", "216.6", "31.2", "06932", "087", "L0"]})";
}

void WriteAtomically(const std::string& path, const std::string& content) {
    e2e::WriteFile(path + ".new", content);
    if (std::rename((path + ".new").c_str(), path.c_str()) != 0)
        throw std::runtime_error("rename: " + std::string(std::strerror(errno)));
}

// The fields of the last answer to `command` in the simulator's log.
std::vector<std::string> LastFields(const std::string& log, const std::string& command) {
    std::vector<std::string> fields;
    for (const e2e::SimAnswer& a : e2e::ReadSimLog(log)) {
        if (a.command != command || a.answer.size() < 3 || a.answer[0] != '(') continue;
        std::string body = a.answer.substr(1);
        while (!body.empty() && (body.back() == '\r' || body.back() == '\n' || body.back() == ')'))
            body.pop_back();
        fields.clear();
        std::size_t at = 0;
        for (std::size_t sp; (sp = body.find(' ', at)) != std::string::npos; at = sp + 1)
            fields.push_back(body.substr(at, sp - at));
        fields.push_back(body.substr(at));
    }
    return fields;
}

std::string Round(const std::string& text, double scale = 1.0) {
    return std::to_string(std::lround(std::stod(text) * scale));
}

// jx3-host with the export (unless `socket` is empty: then the
// configuration file says), its records in a file; `args` after the
// common ones.
struct Host {
    std::unique_ptr<Process> process;
    std::string records;
    // Its log up to now.
    std::string Log() const {
        process->WaitForStderr(std::string(1, '\x01'), 0.1);
        return process->Err();
    }
    std::size_t RecordCount() const {
        if (!e2e::Exists(records)) return 0;
        const std::string t = e2e::ReadFile(records);
        return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
    }
};

Host StartHost(const TempDir& dir, const std::string& socket, std::vector<std::string> args) {
    Host h;
    h.records = dir / "records.jsonl";
    args.insert(args.end(), {"--interval", "1", "--db", dir / "host.db", "--no-plugin-output"});
    if (!socket.empty()) args.insert(args.end(), {"--snmp-agentx", socket});
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" > " + h.records, "sh"};
    for (std::string& a : e2e::HostArgs(std::move(args))) argv.push_back(std::move(a));
    h.process = std::make_unique<Process>(std::move(argv));
    return h;
}

class Snmpd : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* p : {kSnmpd, kSnmptrapd, kSnmpget, kSnmpwalk})
            ASSERT_EQ(::access(p, X_OK), 0)
                << p << " missing: install snmpd, snmp and snmptrapd (scripts/deps.sh)";
    }
};

// Every object the MIB serves, read through the master by SNMPv2c and by an
// SNMPv3 user, against the simulator's answers in its log; the master's
// access control stands in front of it.
TEST_F(Snmpd, EveryObjectMatchesTheSimulatorLogOverV2cAndV3) {
    TempDir dir;
    Master master(dir);
    e2e::WriteFile(dir / "scenario.json", Scenario());
    e2e::Sim sim = e2e::StartSim({"--scenario", dir / "scenario.json", "--log", dir / "sim.log"});
    // Maker and model from the port's configuration, as an admin gives them.
    e2e::WriteFile(dir / "host.json",
                   "{\"ports\": [{\"path\": \"" + sim.port +
                       "\", \"mfr\": \"Acme Power\", \"model\": \"JX3-50M/40\"}]}");
    Host host = StartHost(dir, master.socket(), {"--config", dir / "host.json"});
    ASSERT_TRUE(host.process->WaitForStderr("snmp: registered with the master", kLong))
        << host.process->Err();
    ASSERT_TRUE(WaitUntil([&] { return host.RecordCount() >= 2; })) << host.process->Err();

    std::map<std::string, std::string> v2;
    ASSERT_TRUE(WaitUntil([&] {
        v2 = Walk(dir, master);
        return v2.count(kObj + ".3.3.1.3.1") != 0;
    })) << host.process->Err();

    const std::vector<std::string> q1 = LastFields(dir / "sim.log", "Q1");
    const std::vector<std::string> q6 = LastFields(dir / "sim.log", "Q6");
    ASSERT_EQ(q1.size(), 8u);
    ASSERT_GE(q6.size(), 17u);
    const std::map<std::string, std::string> want = {
        {kObj + ".1.1.0", "Acme Power"},
        {kObj + ".1.2.0", "JX3-50M/40"},
        {kObj + ".1.4.0", "jx3-host " JX3_VERSION},
        {kObj + ".1.5.0", "jx3-1"},
        {kObj + ".2.1.0", q1[7][0] == '1' ? "3" : "2"},
        {kObj + ".2.2.0", "0"},
        {kObj + ".2.3.0", std::to_string(std::stoi(q6[14]) / 60)},
        {kObj + ".2.4.0", std::to_string(std::stoi(q6[15]))},
        {kObj + ".2.5.0", Round(q6[11], 10)},
        {kObj + ".2.7.0", Round(q6[13])},
        {kObj + ".3.1.0", "0"},
        {kObj + ".3.2.0", "3"},
        {kObj + ".3.3.1.1.1", "1"},
        {kObj + ".3.3.1.1.2", "2"},
        {kObj + ".3.3.1.1.3", "3"},
        {kObj + ".3.3.1.2.1", Round(q6[3], 10)},
        {kObj + ".3.3.1.2.2", Round(q6[3], 10)},
        {kObj + ".3.3.1.2.3", Round(q6[3], 10)},
        {kObj + ".3.3.1.3.1", Round(q6[0])},
        {kObj + ".3.3.1.3.2", Round(q6[1])},
        {kObj + ".3.3.1.3.3", Round(q6[2])},
        {kObj + ".4.1.0", "3"},
        {kObj + ".4.2.0", Round(q6[7], 10)},
        {kObj + ".4.3.0", "3"},
        {kObj + ".4.4.1.1.1", "1"},
        {kObj + ".4.4.1.1.2", "2"},
        {kObj + ".4.4.1.1.3", "3"},
        {kObj + ".4.4.1.2.1", Round(q6[4])},
        {kObj + ".4.4.1.2.2", Round(q6[5])},
        {kObj + ".4.4.1.2.3", Round(q6[6])},
        {kObj + ".4.4.1.5.1", std::to_string(std::stoi(q6[8]))},
        {kObj + ".4.4.1.5.2", std::to_string(std::stoi(q6[9]))},
        {kObj + ".4.4.1.5.3", std::to_string(std::stoi(q6[10]))},
        {kObj + ".6.1.0", "0"},
    };
    EXPECT_EQ(v2, want);

    // The same through the SNMPv3 user, in the default context.
    EXPECT_EQ(Walk(dir, master, Auth::V3), want);

    // Objects the MIB has but this UPS does not give.
    const auto absent = Get(dir, master, {kObj + ".2.6.0", kObj + ".3.3.1.3.4"});
    EXPECT_EQ(absent.at(kObj + ".2.6.0"), "No Such Object available on this agent at this OID");
    EXPECT_EQ(absent.at(kObj + ".3.3.1.3.4"), "No Such Instance currently exists at this OID");

    // A wrong community or password gets nothing: the master decides.
    std::vector<std::string> wrong =
        NetSnmp(dir, {kSnmpget, "-On", "-Oq", "-t", "1", "-r", "0", "-v2c", "-c", "private",
                      master.address(), kObj + ".1.5.0"});
    Ran r = RunToEnd(wrong);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    wrong = NetSnmp(dir, {kSnmpget,
                          "-On",
                          "-Oq",
                          "-t",
                          "1",
                          "-r",
                          "0",
                          "-v3",
                          "-l",
                          "authPriv",
                          "-u",
                          kUser,
                          "-a",
                          "SHA",
                          "-A",
                          "wrong-pass-000",
                          "-x",
                          "AES",
                          "-X",
                          kPrivPass,
                          master.address(),
                          kObj + ".1.5.0"});
    r = RunToEnd(wrong);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
}

// A real unit's answers, as captured: only phase 1 wired, the other
// phases' readings sent as placeholders. The tables keep a row per line of
// the three-phase unit; a placeholder's object has no instance.
// The snmpd.conf lines of docs/snmp.md, as an admin copies them: the first
// indented block after the guide's "add these lines" sentence.
std::vector<std::string> GuideLines() {
    std::ifstream in(std::string(JX3_SOURCE_DIR) + "/docs/snmp.md");
    std::vector<std::string> out;
    bool after = false;
    for (std::string line; std::getline(in, line);) {
        if (!after) {
            after = line.find("add these lines at") != std::string::npos;
            continue;
        }
        if (line.rfind("    ", 0) == 0) {
            out.push_back(line.substr(4));
        } else if (!out.empty()) {
            break;
        }
    }
    return out;
}

// The guide's set-up after Debian's stock snmpd.conf, whose community sees
// only the "systemonly" view: the UPS MIB is then walked with the stock
// community, as the guide says. The stock lines alone show none of it.
// agentXPerms is left out: it names the system's Debian-snmp user and jx3
// group, which only root may give a socket to; the socket here is the
// test's own.
TEST_F(Snmpd, TheGuidesSetUpAsWritten) {
    const std::string stock =
        "view systemonly included .1.3.6.1.2.1.1\n"
        "view systemonly included .1.3.6.1.2.1.25.1\n"
        "rocommunity public default -V systemonly\n";
    const std::vector<std::string> guide = GuideLines();
    ASSERT_GE(guide.size(), 5u) << "no snmpd.conf lines found in docs/snmp.md";
    EXPECT_EQ(guide.front(), "master agentx");
    std::string added;
    for (const std::string& line : guide)
        if (line.rfind("agentXPerms", 0) != 0) added += line + "\n";
    for (const bool with_guide : {false, true}) {
        SCOPED_TRACE(with_guide ? "stock and the guide's lines" : "stock lines only");
        TempDir dir;
        Master master(dir, 0, with_guide ? stock + added : "master agentx\n" + stock);
        e2e::WriteFile(dir / "scenario.json", Scenario());
        e2e::Sim sim = e2e::StartSim({"--scenario", dir / "scenario.json"});
        Host host = StartHost(dir, master.socket(), {"--port", sim.port});
        ASSERT_TRUE(host.process->WaitForStderr("snmp: registered with the master", kLong))
            << host.process->Err();
        ASSERT_TRUE(WaitUntil([&] { return host.RecordCount() >= 2; })) << host.process->Err();
        std::map<std::string, std::string> v2;
        if (with_guide) {
            EXPECT_TRUE(WaitUntil([&] {
                v2 = Walk(dir, master);
                return v2.count(kObj + ".1.5.0") != 0;
            })) << host.process->Err();
            EXPECT_EQ(v2[kObj + ".1.5.0"], "jx3-1");
        } else {
            // A walk outside the view finds no object of the UPS MIB.
            for (const auto& [oid, value] : Walk(dir, master))
                EXPECT_NE(oid.rfind(kObj + ".", 0), 0u) << oid << " " << value;
        }
    }
}

TEST_F(Snmpd, ARealUnitsAnswersOfOnePhaseAreServed) {
    TempDir dir;
    Master master(dir);
    e2e::WriteFile(dir / "scenario.json", R"({"drift": false,
 "Q1": ["225.8", "225.8", "226.3", "014", "49.9", "2.25", "26.5", "00000001"],
 "Q6": ["225.4", "---.-", "---.-", "49.9", "226.3", "---.-", "---.-", "49.9", "013", "---",
        "---", "027.1", "---.-", "26.5", "02293", "100", "82", "00000000", "00000000", "11"]})");
    e2e::Sim sim = e2e::StartSim({"--scenario", dir / "scenario.json"});
    Host host = StartHost(dir, master.socket(), {"--port", sim.port});
    ASSERT_TRUE(host.process->WaitForStderr("snmp: registered with the master", kLong))
        << host.process->Err();
    std::map<std::string, std::string> v2;
    ASSERT_TRUE(WaitUntil([&] {
        v2 = Walk(dir, master);
        return v2.count(kObj + ".3.3.1.3.1") != 0;
    })) << host.process->Err();
    const std::map<std::string, std::string> want = {
        {kObj + ".2.1.0", "2"},        // battery normal
        {kObj + ".2.3.0", "38"},       // 2293 s, in minutes
        {kObj + ".2.4.0", "100"},      // charge
        {kObj + ".2.5.0", "271"},      // 027.1 V in tenths
        {kObj + ".3.2.0", "3"},        // input lines: a row per line of the unit
        {kObj + ".3.3.1.2.1", "499"},  // 49.9 Hz in tenths
        {kObj + ".3.3.1.3.1", "225"},  // 225.4 V
        {kObj + ".4.2.0", "499"},     {kObj + ".4.3.0", "3"},  // output lines
        {kObj + ".4.4.1.2.1", "226"},                          // 226.3 V
        {kObj + ".4.4.1.5.1", "13"},                           // load, %
    };
    for (const auto& [oid, value] : want)
        EXPECT_EQ(v2.count(oid) ? v2.at(oid) : "(none)", value) << oid;
    for (const std::string oid : {".3.3.1.3.2", ".3.3.1.3.3", ".4.4.1.2.2", ".4.4.1.5.2"})
        EXPECT_EQ(v2.count(kObj + oid), 0u) << oid << " is a placeholder";
    EXPECT_EQ(host.Log().find("was refused"), std::string::npos) << host.Log();
}

// One flipped bit of the Q1 status on every third answer: the MIB's output
// source and battery status stay those of a UPS on line.
TEST_F(Snmpd, AFlippedStatusBitIsNeverServed) {
    TempDir dir;
    Master master(dir);
    e2e::WriteFile(dir / "scenario.json", Scenario());
    const std::string before_status = "(221.3 219.8 220.4 23 49.9 2.27 28.5 ";
    e2e::Sim sim =
        e2e::StartSim({"--scenario", dir / "scenario.json", "--faults-on", "Q1", "--flip-every",
                       "3", "--flip-at", std::to_string(before_status.size()) + ".0"});
    Host host = StartHost(dir, master.socket(), {"--port", sim.port});
    ASSERT_TRUE(host.process->WaitForStderr("snmp: registered with the master", kLong))
        << host.process->Err();
    const std::string source = kObj + ".4.1.0", battery = kObj + ".2.1.0";
    // An object not served yet reads as its error text: wait for the value.
    ASSERT_TRUE(WaitUntil([&] {
        const auto got = Get(dir, master, {source});
        return got.count(source) != 0 && got.at(source) == "3";
    })) << host.process->Err();
    std::set<std::string> sources, batteries;
    // Six records: the simulator flipped at least one of their rounds.
    while (host.RecordCount() < 6) {
        const auto got = Get(dir, master, {source, battery});
        sources.insert(got.count(source) ? got.at(source) : "(none)");
        batteries.insert(got.count(battery) ? got.at(battery) : "(none)");
    }
    EXPECT_EQ(sources, std::set<std::string>{"3"});    // normal
    EXPECT_EQ(batteries, std::set<std::string>{"2"});  // battery normal
    EXPECT_NE(host.Log().find("was not said again"), std::string::npos) << host.Log();
}

// Two UPSes: each is a context by its name, the first also the default.
TEST_F(Snmpd, EachUpsIsAContextOfItsName) {
    TempDir dir;
    Master master(dir);
    e2e::WriteFile(dir / "a.json", Scenario("00000001", "221.3"));
    e2e::WriteFile(dir / "b.json", Scenario("10000001", "234.6"));
    e2e::Sim a = e2e::StartSim({"--scenario", dir / "a.json"});
    e2e::Sim b = e2e::StartSim({"--scenario", dir / "b.json"});
    // The names and the socket from the configuration file.
    e2e::WriteFile(dir / "host.json", R"({"ports": [{"path": ")" + a.port +
                                          R"(", "name": "rack-a"}, {"path": ")" + b.port +
                                          R"(", "name": "rack-b"}], "snmp-agentx": ")" +
                                          master.socket() + R"("})");
    Host host = StartHost(dir, "", {"--config", dir / "host.json"});
    ASSERT_TRUE(host.process->WaitForStderr("snmp: registered with the master", kLong))
        << host.process->Err();
    const std::vector<std::string> oids = {kObj + ".1.5.0", kObj + ".3.3.1.3.1", kObj + ".4.1.0"};
    struct Case {
        Auth auth;
        const char* context;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {Auth::V2c, "", {"rack-a", "221", "3"}},
        {Auth::V3, "", {"rack-a", "221", "3"}},
        {Auth::V3, "rack-a", {"rack-a", "221", "3"}},
        {Auth::V3, "rack-b", {"rack-b", "235", "5"}},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> got;
        const bool served = WaitUntil([&] {
            got = Get(dir, master, oids, c.auth, c.context);
            return got.count(oids[2]) != 0 && got.at(oids[2]).find("No Such") == std::string::npos;
        });
        ASSERT_TRUE(served) << c.context << ": " << ::testing::PrintToString(got)
                            << host.process->Err();
        for (std::size_t i = 0; i < oids.size(); ++i)
            EXPECT_EQ(got.at(oids[i]), c.want[i]) << "context \"" << c.context << "\" " << oids[i];
    }
    // A context of no UPS is not the master's to answer from ours.
    const auto none = Get(dir, master, {kObj + ".1.5.0"}, Auth::V3, "jx3-1");
    EXPECT_EQ(none.count(kObj + ".1.5.0") == 0 ||
                  none.at(kObj + ".1.5.0").find("No Such") != std::string::npos,
              true);
}

// Going on battery raises upsAlarmOnBattery: a row in the alarms table and
// upsTrapAlarmEntryAdded at snmptrapd; back on line the row goes with
// upsTrapAlarmEntryRemoved. A threshold of the settings is a well-known
// alarm too. When the UPS stops answering, its readings go, the battery's
// status is unknown and upsAlarmCommunicationsLost is raised until it
// answers again.
TEST_F(Snmpd, AlarmsTrapsAndAUpsThatStopsAnswering) {
    TempDir dir;
    const unsigned short trap_port = FreeUdpPort();
    e2e::WriteFile(dir / "snmptrapd.conf", "authCommunity log public\n");
    Process trapd(
        NetSnmp(dir, {kSnmptrapd, "-f", "-Le", "-On", "-C", "-c", dir / "snmptrapd.conf", "-p",
                      dir / "snmptrapd.pid", "udp:127.0.0.1:" + std::to_string(trap_port)}));
    ASSERT_TRUE(trapd.WaitForStderr("NET-SNMP version", kLong)) << trapd.Err();
    Master master(dir, trap_port);

    const std::string scenario = dir / "scenario.json";
    e2e::WriteFile(scenario, Scenario());
    e2e::WriteFile(
        dir / "settings.json",
        R"({"thresholdSetting": {"hot": {"Field": "ups.temperature", "Threshold": 30}}})");
    e2e::Sim sim = e2e::StartSim({"--scenario", scenario});
    Host host =
        StartHost(dir, master.socket(), {"--port", sim.port, "--settings", dir / "settings.json"});
    ASSERT_TRUE(host.process->WaitForStderr("snmp: registered with the master", kLong))
        << host.Log();

    const std::string on_battery = kObj + ".6.3.2";
    const std::string temp_bad = kObj + ".6.3.5";
    const std::string comm_lost = kObj + ".6.3.20";
    // The alarms table: descr by id.
    auto alarms = [&] {
        std::map<std::string, std::string> rows;
        const std::string col = kObj + ".6.2.1.2.";
        for (const auto& [oid, value] : Walk(dir, master))
            if (oid.rfind(col, 0) == 0) rows[oid.substr(col.size())] = value;
        return rows;
    };
    auto has = [](const std::map<std::string, std::string>& rows, const std::string& descr) {
        return std::any_of(rows.begin(), rows.end(),
                           [&](const auto& r) { return r.second == descr; });
    };
    std::map<std::string, std::string> rows;
    ASSERT_TRUE(WaitUntil([&] { return has(rows = alarms(), temp_bad); }))
        << ::testing::PrintToString(rows) << host.Log();
    EXPECT_EQ(rows.size(), 1u);

    WriteAtomically(scenario, Scenario("10000001"));
    sim.process->Kill(SIGHUP);
    const std::string added = ".1.3.6.1.6.3.1.1.4.1.0 = OID: .1.3.6.1.2.1.33.2.3";
    const std::string removed = ".1.3.6.1.6.3.1.1.4.1.0 = OID: .1.3.6.1.2.1.33.2.4";
    ASSERT_TRUE(trapd.WaitForStderr(added, kLong)) << trapd.Err() << host.Log();
    ASSERT_TRUE(WaitUntil([&] { return has(rows = alarms(), on_battery); }))
        << ::testing::PrintToString(rows) << host.Log();
    std::string battery_id;
    for (const auto& [id, descr] : rows)
        if (descr == on_battery) battery_id = id;
    // The trap names the row: its id and its alarm, and which UPS.
    ASSERT_TRUE(
        trapd.WaitForStderr(kObj + ".6.2.1.2." + battery_id + " = OID: " + on_battery, kLong))
        << trapd.Err();
    EXPECT_NE(trapd.Err().find(kObj + ".1.5.0 = STRING: \"jx3-1\""), std::string::npos)
        << trapd.Err();
    auto v = Get(dir, master,
                 {kObj + ".4.1.0", kObj + ".2.1.0", kObj + ".2.2.0",
                  kObj + ".6.2.1.3." + battery_id, ".1.3.6.1.2.1.1.3.0"});
    EXPECT_EQ(v.at(kObj + ".4.1.0"), "5");  // battery
    EXPECT_EQ(v.at(kObj + ".2.1.0"), "2");  // 87 %: normal
    EXPECT_GE(std::stol(v.at(kObj + ".2.2.0")), 0);
    // upsAlarmTime is the master's sysUpTime when it was raised.
    EXPECT_GT(std::stol(v.at(kObj + ".6.2.1.3." + battery_id)), 0);
    EXPECT_LE(std::stol(v.at(kObj + ".6.2.1.3." + battery_id)),
              std::stol(v.at(".1.3.6.1.2.1.1.3.0")));

    WriteAtomically(scenario, Scenario("00000001"));
    sim.process->Kill(SIGHUP);
    // The same row again, now in upsTrapAlarmEntryRemoved.
    ASSERT_TRUE(trapd.WaitForStderr(removed, kLong)) << trapd.Err();
    ASSERT_TRUE(
        trapd.WaitForStderr(kObj + ".6.2.1.2." + battery_id + " = OID: " + on_battery, kLong, 2))
        << trapd.Err();
    ASSERT_TRUE(WaitUntil([&] { return !has(rows = alarms(), on_battery); }));
    EXPECT_TRUE(has(rows, temp_bad));
    EXPECT_EQ(Get(dir, master, {kObj + ".4.1.0"}).at(kObj + ".4.1.0"), "3");

    // The UPS stops answering (its simulator is stopped); after three
    // intervals without a record the data are stale.
    sim.process->Kill(SIGSTOP);
    ASSERT_TRUE(WaitUntil([&] { return has(rows = alarms(), comm_lost); }))
        << ::testing::PrintToString(rows) << host.Log();
    for (const auto& [id, descr] : rows) {
        if (descr == comm_lost) {
            EXPECT_TRUE(
                trapd.WaitForStderr(kObj + ".6.2.1.2." + id + " = OID: " + comm_lost, kLong))
                << trapd.Err();
        }
    }
    v = Get(dir, master, {kObj + ".2.1.0", kObj + ".3.3.1.3.1", kObj + ".2.4.0", kObj + ".4.1.0"});
    EXPECT_EQ(v.at(kObj + ".2.1.0"), "1");  // unknown
    for (const char* absent : {".3.3.1.3.1", ".2.4.0", ".4.1.0"})
        EXPECT_EQ(v.at(kObj + absent), "No Such Instance currently exists at this OID") << absent;

    // Back: the alarm clears, the readings return.
    sim.process->Kill(SIGCONT);
    ASSERT_TRUE(WaitUntil([&] { return !has(rows = alarms(), comm_lost); }))
        << ::testing::PrintToString(rows) << host.Log();
    EXPECT_EQ(Get(dir, master, {kObj + ".3.3.1.3.1"}).at(kObj + ".3.3.1.3.1"), "221");
}

// The master is not there when the host starts, then restarts while the
// host runs: the host polls on throughout, says so in its log, and serves
// again once the master is back, its alarms' times from before then 0.
TEST_F(Snmpd, AnAbsentOrRestartedMasterNeverStopsPolling) {
    TempDir dir;
    e2e::WriteFile(dir / "scenario.json", Scenario());
    e2e::Sim sim = e2e::StartSim({"--scenario", dir / "scenario.json"});
    Host host = StartHost(dir, dir / "agentx.sock", {"--port", sim.port});
    ASSERT_TRUE(host.process->WaitForStderr("snmp: no master at " + dir / "agentx.sock", kLong))
        << host.Log();
    ASSERT_TRUE(WaitUntil([&] { return host.RecordCount() >= 3; })) << host.Log();

    Master master(dir);
    ASSERT_TRUE(host.process->WaitForStderr("snmp: registered with the master", kLong))
        << host.Log();
    const std::string name = kObj + ".1.5.0";
    ASSERT_TRUE(WaitUntil([&] { return Get(dir, master, {name})[name] == "jx3-1"; }));
    // An alarm raised while this master runs carries its sysUpTime.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    WriteAtomically(dir / "scenario.json", Scenario("10000001"));
    sim.process->Kill(SIGHUP);
    const std::string alarm_time = kObj + ".6.2.1.3.1";
    std::map<std::string, std::string> got;
    ASSERT_TRUE(WaitUntil([&] {
        got = Get(dir, master, {alarm_time});
        return got.count(alarm_time) != 0 && got[alarm_time].find("No Such") == std::string::npos;
    })) << host.Log();
    EXPECT_GT(std::stol(got[alarm_time]), 100);

    master.Stop();
    ASSERT_TRUE(host.process->WaitForStderr("snmp: lost the master", kLong)) << host.Log();
    const std::size_t before = host.RecordCount();
    ASSERT_TRUE(WaitUntil([&] { return host.RecordCount() >= before + 3; })) << host.Log();

    master.Start();
    ASSERT_TRUE(host.process->WaitForStderr("snmp: registered with the master", kLong, 2))
        << host.Log();
    ASSERT_TRUE(WaitUntil([&] { return Get(dir, master, {name})[name] == "jx3-1"; }));
    // The new master's clock began after the alarm: its time reads 0.
    EXPECT_EQ(Get(dir, master, {alarm_time})[alarm_time], "0");
    const std::size_t after = host.RecordCount();
    ASSERT_TRUE(WaitUntil([&] { return host.RecordCount() >= after + 2; })) << host.Log();

    host.process->Kill(SIGTERM);
    EXPECT_EQ(host.process->Wait(kLong), 0) << host.Log();
}

}  // namespace

namespace {

// In the configuration file the option is true (the default socket), false
// (off) or the socket's path; anything else is refused before polling.
TEST(SnmpOption, ConfigurationFileTakesTrueFalseOrASocket) {
    struct Case {
        const char* value;
        int status;
        const char* log;  // a line the host's log must have, "" for none from the export
    };
    const Case cases[] = {
        {"true", 0, "snmp: serving the UPS MIB through the AgentX master at /var/agentx/master"},
        {"\"/run/x/agentx.sock\"", 0,
         "snmp: serving the UPS MIB through the AgentX master at /run/x/agentx.sock"},
        {"false", 0, ""},
        {"5", 2, "\"snmp-agentx\" must be true, false or a string"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        e2e::WriteFile(dir / "host.json",
                       std::string(R"({"ports": [{"path": "builtin"}], "snmp-agentx": )") +
                           c.value + R"(, "rounds": 1, "interval": 0.5, "db": ")" +
                           dir / "host.db" + R"("})");
        std::vector<std::string> argv =
            e2e::HostArgs({"--config", dir / "host.json", "--no-plugin-output"});
        const Ran r = RunToEnd(argv);
        EXPECT_EQ(r.status, c.status) << c.value << ": " << r.err;
        if (*c.log != 0)
            EXPECT_NE(r.err.find(c.log), std::string::npos) << c.value << ": " << r.err;
        else
            EXPECT_EQ(r.err.find("snmp:"), std::string::npos) << c.value << ": " << r.err;
    }
}

}  // namespace
