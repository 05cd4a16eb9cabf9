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
constexpr const char* kSnmpset = "/usr/bin/snmpset";

constexpr const char* kUser = "monitor";
constexpr const char* kAuthPass = "auth-pass-0123";
constexpr const char* kPrivPass = "priv-pass-4567";
constexpr const char* kOperator = "operator";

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
            "com2sec writers default writer\n"
            "group v2writers v2c writers\n"
            "access v2writers \"\" any noauth prefix all all none\n"
            "createUser " +
            std::string(kUser) + " SHA \"" + kAuthPass + "\" AES \"" + kPrivPass +
            "\"\n"
            "group v3readers usm " +
            kUser +
            "\n"
            "access v3readers \"\" usm priv prefix all none none\n"
            // An SNMPv3 user that may also write, in every context.
            "createUser " +
            std::string(kOperator) + " SHA \"" + kAuthPass + "\" AES \"" + kPrivPass +
            "\"\n"
            "group v3writers usm " +
            kOperator +
            "\n"
            "access v3writers \"\" usm priv prefix all all none\n";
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
        for (const char* p : {kSnmpd, kSnmptrapd, kSnmpget, kSnmpwalk, kSnmpset})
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
    std::map<std::string, std::string> want = {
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
        // No test yet, no shutdown counting down, the UPS back after a shutdown.
        {kObj + ".7.1.0", kObj + ".7.7.1"},
        {kObj + ".7.3.0", "6"},
        {kObj + ".7.4.0", ""},
        {kObj + ".7.5.0", "0"},
        {kObj + ".7.6.0", "0"},
        {kObj + ".8.1.0", "1"},
        {kObj + ".8.2.0", "-1"},
        {kObj + ".8.3.0", "-1"},
        {kObj + ".8.5.0", "1"},
    };
    // upsTestSpinLock starts anywhere in its range.
    ASSERT_EQ(v2.count(kObj + ".7.2.0"), 1u);
    EXPECT_GE(std::stol(v2.at(kObj + ".7.2.0")), 0);
    want[kObj + ".7.2.0"] = v2.at(kObj + ".7.2.0");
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

// snmpd.conf lines of docs/snmp.md, as an admin copies them: the first
// indented block after the guide's sentence that has `marker`.
std::vector<std::string> GuideLines(const std::string& marker = "add these lines at") {
    std::ifstream in(std::string(JX3_SOURCE_DIR) + "/docs/snmp.md");
    std::vector<std::string> out;
    bool after = false;
    for (std::string line; std::getline(in, line);) {
        if (!after) {
            after = line.find(marker) != std::string::npos;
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

// The words of a configuration line, quotes taken off ("createUser u SHA
// "pass" ...").
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::string w;
    bool quoted = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            if (!w.empty()) words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty()) words.push_back(w);
    return words;
}

// The guide's set-up after Debian's stock snmpd.conf, whose community sees
// only the "systemonly" view: the UPS MIB is then walked with the stock
// community, as the guide says. The stock lines alone show none of it.
// With the guide's lines for sets, its SNMPv3 operator and its write
// community set the UPS MIB; the stock community and the read-only user
// cannot. agentXPerms is left out: it names the system's Debian-snmp user
// and jx3 group, which only root may give a socket to; the socket here is
// the test's own.
TEST_F(Snmpd, TheGuidesSetUpAsWritten) {
    const std::string stock =
        "view systemonly included .1.3.6.1.2.1.1\n"
        "view systemonly included .1.3.6.1.2.1.25.1\n"
        "rocommunity public default -V systemonly\n";
    const std::vector<std::string> guide = GuideLines();
    ASSERT_GE(guide.size(), 5u) << "no snmpd.conf lines found in docs/snmp.md";
    EXPECT_EQ(guide.front(), "master agentx");
    const std::vector<std::string> writer = GuideLines("that may also write the UPS MIB");
    const std::vector<std::string> community = GuideLines("A write community is the other way");
    ASSERT_GE(writer.size(), 3u) << "no snmpd.conf lines for sets in docs/snmp.md";
    ASSERT_EQ(community.size(), 1u) << "no rwcommunity line in docs/snmp.md";
    std::string added;
    for (const std::vector<std::string>* lines : {&guide, &writer, &community})
        for (const std::string& line : *lines)
            if (line.rfind("agentXPerms", 0) != 0) added += line + "\n";
    // The operator's credentials and the community, as the guide gives them.
    std::vector<std::string> op;
    for (const std::string& line : writer)
        if (line.rfind("createUser", 0) == 0) op = Words(line);
    ASSERT_EQ(op.size(), 6u) << ::testing::PrintToString(writer);
    const std::vector<std::string> rw = Words(community.front());
    ASSERT_GE(rw.size(), 2u);
    for (const bool with_guide : {false, true}) {
        SCOPED_TRACE(with_guide ? "stock and the guide's lines" : "stock lines only");
        TempDir dir;
        Master master(dir, 0, with_guide ? stock + added : "master agentx\n" + stock);
        e2e::WriteFile(dir / "scenario.json", Scenario());
        e2e::Sim sim = e2e::StartSim({"--scenario", dir / "scenario.json"});
        Host host = StartHost(dir, master.socket(),
                              {"--port", sim.port, "--allow-commands", "--snmp-commands"});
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
        if (!with_guide) continue;

        const std::string restart = kObj + ".8.5.0";
        const std::vector<std::string> common = {kSnmpset, "-On", "-Oq", "-t", "5", "-r", "0"};
        auto v3 = [&](const std::string& user, const std::string& auth, const std::string& priv,
                      const std::string& value) {
            std::vector<std::string> a = common;
            a.insert(a.end(), {"-v3", "-l", "authPriv", "-u", user, "-a", "SHA", "-A", auth, "-x",
                               "AES", "-X", priv, master.address(), restart, "i", value});
            return RunToEnd(NetSnmp(dir, a));
        };
        auto v2c = [&](const std::string& name, const std::string& value) {
            std::vector<std::string> a = common;
            a.insert(a.end(), {"-v2c", "-c", name, master.address(), restart, "i", value});
            return RunToEnd(NetSnmp(dir, a));
        };
        auto read = [&] {
            std::vector<std::string> a = Client(dir, master, kSnmpget, Auth::V2c);
            a[a.size() - 2] = rw[1];  // the write community reads too
            a.push_back(restart);
            return Parse(RunToEnd(a).out)[restart];
        };
        // The guide's read-only user and the stock community may not.
        const std::vector<std::string> mon = [&] {
            for (const std::string& line : guide)
                if (line.rfind("createUser", 0) == 0) return Words(line);
            return std::vector<std::string>{};
        }();
        ASSERT_EQ(mon.size(), 6u);
        Ran r = v3(mon[1], mon[3], mon[5], "2");
        EXPECT_NE(r.status, 0) << r.out << r.err;
        r = v2c("public", "2");
        EXPECT_NE(r.status, 0) << r.out << r.err;
        EXPECT_EQ(read(), "1") << host.Log();
        // The operator and the write community may.
        r = v3(op[1], op[3], op[5], "2");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(read(), "2") << host.Log();
        r = v2c(rw[1], "1");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(read(), "1") << host.Log();
    }
}

// A real unit's answers, as captured: only phase 1 wired, the other
// phases' readings sent as placeholders. The tables keep a row per line of
// the three-phase unit; a placeholder's object has no instance.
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

// The poll commands; every other command in the simulator's log came from
// a set.
std::vector<std::string> SentCommands(const std::string& sim_log) {
    std::vector<std::string> out;
    for (const e2e::SimAnswer& a : e2e::ReadSimLog(sim_log))
        if (a.command != "RT" && a.command != "Q1" && a.command != "Q6") out.push_back(a.command);
    return out;
}

// snmpset through the tests' write community, without retries (a retried
// set is a second set); `binds` as snmpset takes them: OID TYPE VALUE ...
Ran Set(const TempDir& dir, const Master& m, const std::vector<std::string>& binds) {
    std::vector<std::string> a = {kSnmpset, "-On",  "-Oq", "-t",     "5",        "-r",
                                  "0",      "-v2c", "-c",  "writer", m.address()};
    a.insert(a.end(), binds.begin(), binds.end());
    return RunToEnd(NetSnmp(dir, a));
}

// One object's value as snmpget reads it; "" when it has none.
std::string GetOne(const TempDir& dir, const Master& m, const std::string& oid) {
    const auto got = Get(dir, m, {oid});
    return got.count(oid) ? got.at(oid) : "";
}

const std::string kTestId = kObj + ".7.1.0";
const std::string kSpinLock = kObj + ".7.2.0";
const std::string kSummary = kObj + ".7.3.0";
const std::string kStartTime = kObj + ".7.5.0";
const std::string kElapsed = kObj + ".7.6.0";
const std::string kShutdownAfter = kObj + ".8.2.0";
const std::string kStartupAfter = kObj + ".8.3.0";
const std::string kAutoRestart = kObj + ".8.5.0";
const std::string kQuickTest = kObj + ".7.7.4";

// Sets of the test and control objects with --snmp-commands: each refused
// value answers its error and sends nothing; a quick test by upsTestId
// and its spin lock reaches the unit; the shutdowns go out in the unit's
// minutes, returning or not as upsAutoRestart says, and -1 cancels.
TEST_F(Snmpd, SetsReachTheUnitAsAskedAndRefusedOnesSendNothing) {
    TempDir dir;
    Master master(dir);
    e2e::WriteFile(dir / "scenario.json", Scenario());
    // A minute of a minute: the quick test lasts 10 s.
    e2e::Sim sim = e2e::StartSim(
        {"--scenario", dir / "scenario.json", "--log", dir / "sim.log", "--minute-seconds", "60"});
    Host host = StartHost(dir, master.socket(),
                          {"--port", sim.port, "--allow-commands", "--snmp-commands"});
    ASSERT_TRUE(host.process->WaitForStderr("snmp: registered with the master", kLong))
        << host.Log();
    ASSERT_TRUE(WaitUntil([&] { return host.RecordCount() >= 2; })) << host.Log();
    ASSERT_TRUE(WaitUntil([&] { return GetOne(dir, master, kObj + ".4.1.0") == "3"; }))
        << host.Log();
    auto sent = [&] { return SentCommands(dir / "sim.log"); };

    EXPECT_EQ(GetOne(dir, master, kTestId), kObj + ".7.7.1");  // upsTestNoTestsInitiated
    EXPECT_EQ(GetOne(dir, master, kSummary), "6");
    const long lock = std::stol(GetOne(dir, master, kSpinLock));
    const std::string lock_text = std::to_string(lock);
    const std::string next_lock = std::to_string(lock == 2147483647 ? 0 : lock + 1);

    const struct {
        std::vector<std::string> binds;
        const char* reason;
    } refused[] = {
        {{kSpinLock, "i", next_lock, kTestId, "o", kQuickTest}, "inconsistentValue"},
        {{kTestId, "o", kQuickTest}, "inconsistentValue"},  // no spin lock
        // upsTestGeneralSystemsTest: the UPS has none.
        {{kSpinLock, "i", lock_text, kTestId, "o", kObj + ".7.7.3"}, "wrongValue"},
        // A test and a shutdown in one set.
        {{kSpinLock, "i", lock_text, kTestId, "o", kQuickTest, kShutdownAfter, "i", "30"},
         "inconsistentValue"},
        {{kShutdownAfter, "i", "601"}, "wrongValue"},  // past the unit's 10 minutes
        {{kShutdownAfter, "i", "-2"}, "wrongValue"},
        {{kStartupAfter, "i", "599941"}, "wrongValue"},  // past 9999 minutes
        {{kAutoRestart, "i", "3"}, "wrongValue"},
        {{kShutdownAfter, "s", "30"}, "wrongType"},
        {{kObj + ".8.1.0", "i", "2"}, "wrongValue"},  // upsShutdownType system(2)
        {{kObj + ".2.4.0", "i", "50"}, "notWritable"},
        // A good value beside a bad one: neither is done.
        {{kAutoRestart, "i", "2", kShutdownAfter, "i", "100000"}, "wrongValue"},
    };
    for (const auto& c : refused) {
        const Ran r = Set(dir, master, c.binds);
        EXPECT_NE(r.status, 0) << ::testing::PrintToString(c.binds);
        EXPECT_NE((r.out + r.err).find(std::string("Reason: ") + c.reason), std::string::npos)
            << ::testing::PrintToString(c.binds) << "\n"
            << r.out << r.err;
    }
    EXPECT_EQ(GetOne(dir, master, kSpinLock), lock_text);
    EXPECT_EQ(GetOne(dir, master, kAutoRestart), "1");
    EXPECT_EQ(sent(), std::vector<std::string>{});
    EXPECT_NE(host.Log().find("snmp: jx3-1: set upsShutdownAfterDelay.0 = 601 from snmp in the "
                              "default context refused (wrongValue)"),
              std::string::npos)
        << host.Log();

    // The quick test, with the spin lock's value: on the line, and the
    // lock moves on, so the same set again is refused.
    Ran r = Set(dir, master, {kSpinLock, "i", lock_text, kTestId, "o", kQuickTest});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(WaitUntil([&] { return !sent().empty(); })) << host.Log();
    EXPECT_EQ(GetOne(dir, master, kSpinLock), next_lock);
    // upsTestId names it once the host has seen it begin.
    EXPECT_TRUE(WaitUntil([&] { return GetOne(dir, master, kTestId) == kQuickTest; }))
        << host.Log();
    r = Set(dir, master, {kSpinLock, "i", lock_text, kTestId, "o", kQuickTest});
    EXPECT_NE((r.out + r.err).find("Reason: inconsistentValue"), std::string::npos) << r.err;
    EXPECT_TRUE(host.process->WaitForStderr(
        "snmp: jx3-1: set upsTestSpinLock.0 = " + lock_text +
            ", upsTestId.0 = upsTestQuickBatteryTest from snmp in the default context: "
            "test.battery.start.quick",
        kLong))
        << host.Log();

    // A shutdown that returns: 30 s is ".5" of a minute, a start of 100 s
    // two whole minutes, never sooner than asked.
    r = Set(dir, master,
            {kAutoRestart, "i", "1", kStartupAfter, "i", "100", kShutdownAfter, "i", "30"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(WaitUntil([&] { return sent().size() >= 2; })) << host.Log();
    std::map<std::string, std::string> v;
    ASSERT_TRUE(WaitUntil([&] {
        v = Get(dir, master, {kShutdownAfter, kStartupAfter});
        return v[kShutdownAfter] != "-1";
    })) << host.Log();
    EXPECT_GT(std::stol(v[kShutdownAfter]), 0);
    EXPECT_LE(std::stol(v[kShutdownAfter]), 30);
    EXPECT_GT(std::stol(v[kStartupAfter]), std::stol(v[kShutdownAfter]));
    EXPECT_LE(std::stol(v[kStartupAfter]), std::stol(v[kShutdownAfter]) + 120);
    // Another while it counts down is refused; -1 cancels.
    r = Set(dir, master, {kShutdownAfter, "i", "60"});
    EXPECT_NE((r.out + r.err).find("Reason: inconsistentValue"), std::string::npos) << r.err;
    r = Set(dir, master, {kShutdownAfter, "i", "-1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(WaitUntil([&] { return sent().size() >= 3; })) << host.Log();
    // Read once the host has the unit's answer to it.
    EXPECT_TRUE(WaitUntil([&] {
        v = Get(dir, master, {kShutdownAfter, kStartupAfter});
        return v[kShutdownAfter] == "-1" && v[kStartupAfter] == "-1";
    })) << ::testing::PrintToString(v);

    // A shutdown that stays off, 0 as soon as the unit can: taken once the
    // unit's status no longer shows the one cancelled (refused until then).
    ASSERT_TRUE(WaitUntil([&] {
        return Set(dir, master, {kAutoRestart, "i", "2", kShutdownAfter, "i", "0"}).status == 0;
    })) << host.Log();
    ASSERT_TRUE(WaitUntil([&] { return sent().size() >= 4; })) << host.Log();
    EXPECT_EQ(GetOne(dir, master, kAutoRestart), "2");
    EXPECT_EQ(GetOne(dir, master, kStartupAfter), "-1");
    r = Set(dir, master, {kShutdownAfter, "i", "-1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(WaitUntil([&] { return sent().size() >= 5; })) << host.Log();

    // Once the quick test is over, a deep one, then its abort: each with
    // the spin lock's next value.
    ASSERT_TRUE(WaitUntil([&] { return GetOne(dir, master, kSummary) == "1"; })) << host.Log();
    const std::string lock2 = GetOne(dir, master, kSpinLock);
    EXPECT_EQ(lock2, next_lock);
    r = Set(dir, master, {kSpinLock, "i", lock2, kTestId, "o", kObj + ".7.7.5"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(WaitUntil([&] { return GetOne(dir, master, kSummary) == "5"; })) << host.Log();
    EXPECT_EQ(GetOne(dir, master, kTestId), kObj + ".7.7.5");
    const std::string lock3 = GetOne(dir, master, kSpinLock);
    EXPECT_NE(lock3, lock2);
    r = Set(dir, master, {kSpinLock, "i", lock3, kTestId, "o", kObj + ".7.7.2"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(WaitUntil([&] { return GetOne(dir, master, kSummary) == "4"; })) << host.Log();
    // The aborted test is still the one upsTestId names.
    EXPECT_EQ(GetOne(dir, master, kTestId), kObj + ".7.7.5");
    EXPECT_EQ(sent(), (std::vector<std::string>{"T", "S.5R0002", "C", "S.2", "C", "TL", "CT"}));
    // Each command in the host's log with who asked for it, and where.
    EXPECT_NE(host.Log().find("\"shutdown.stayoff\" from snmp at snmpd (the default context)"),
              std::string::npos)
        << host.Log();
}

// A quick test begun by upsTestId: the results are the host's self-test
// status, inProgress while the unit shows the test, then how it went by
// what the unit showed (the simulator's outcome), with its times from the
// master's sysUpTime.
TEST_F(Snmpd, TheTestResultsFollowTheTestBegunByUpsTestId) {
    const struct {
        const char* outcome;
        const char* summary;
        const char* detail;  // in upsTestResultsDetail; "" for none
    } cases[] = {
        {"pass", "1", ""},
        {"battery-low", "2", "the battery went low during the test"},
        {"ups-failed", "3", "UPS failed bit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        TempDir dir;
        Master master(dir);
        e2e::WriteFile(dir / "scenario.json", Scenario());
        // A minute of a minute: the quick test lasts 10 s, long enough to be
        // seen running on a loaded machine.
        e2e::Sim sim = e2e::StartSim({"--scenario", dir / "scenario.json", "--log", dir / "sim.log",
                                      "--minute-seconds", "60", "--test-outcome", c.outcome});
        Host host = StartHost(dir, master.socket(),
                              {"--port", sim.port, "--allow-commands", "--snmp-commands"});
        ASSERT_TRUE(host.process->WaitForStderr("snmp: registered with the master", kLong))
            << host.Log();
        ASSERT_TRUE(WaitUntil([&] { return GetOne(dir, master, kObj + ".4.1.0") == "3"; }))
            << host.Log();
        EXPECT_EQ(GetOne(dir, master, kSummary), "6");
        const std::string lock = GetOne(dir, master, kSpinLock);
        const Ran r = Set(dir, master, {kSpinLock, "i", lock, kTestId, "o", kQuickTest});
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        std::map<std::string, std::string> v;
        const std::string uptime = ".1.3.6.1.2.1.1.3.0";
        ASSERT_TRUE(WaitUntil([&] {
            v = Get(dir, master, {kSummary, kStartTime, kElapsed, kTestId, uptime});
            return v[kSummary] == "5";
        })) << ::testing::PrintToString(v)
            << host.Log();
        EXPECT_EQ(v[kTestId], kQuickTest);
        EXPECT_GT(std::stol(v[kStartTime]), 0);
        EXPECT_LE(std::stol(v[kStartTime]), std::stol(v[uptime]));
        const long start = std::stol(v[kStartTime]);

        ASSERT_TRUE(WaitUntil([&] {
            v = Get(dir, master, {kSummary, kStartTime, kElapsed, kObj + ".7.4.0"});
            return v[kSummary] != "5";
        })) << ::testing::PrintToString(v)
            << host.Log();
        EXPECT_EQ(v[kSummary], c.summary) << v[kObj + ".7.4.0"];
        if (*c.detail == '\0')
            EXPECT_EQ(v[kObj + ".7.4.0"], "");
        else
            EXPECT_NE(v[kObj + ".7.4.0"].find(c.detail), std::string::npos) << v[kObj + ".7.4.0"];
        // The same start, within a second of rounding; the test's length.
        EXPECT_NEAR(std::stol(v[kStartTime]), start, 100);
        EXPECT_GE(std::stol(v[kElapsed]), 800) << "a test of 10 s";
        EXPECT_LE(std::stol(v[kElapsed]), 100 * kLong);
        EXPECT_EQ(SentCommands(dir / "sim.log"), std::vector<std::string>{"T"});
    }
}

// Two UPSes: a set in a context is the command of that context's UPS
// alone, and the log names the context.
TEST_F(Snmpd, ASetInAContextReachesThatUpsOnly) {
    TempDir dir;
    Master master(dir);
    e2e::WriteFile(dir / "scenario.json", Scenario());
    e2e::Sim a = e2e::StartSim({"--scenario", dir / "scenario.json", "--log", dir / "a.log"});
    e2e::Sim b = e2e::StartSim({"--scenario", dir / "scenario.json", "--log", dir / "b.log"});
    e2e::WriteFile(dir / "host.json", R"({"ports": [{"path": ")" + a.port +
                                          R"(", "name": "rack-a"}, {"path": ")" + b.port +
                                          R"(", "name": "rack-b"}]})");
    Host host = StartHost(dir, master.socket(),
                          {"--config", dir / "host.json", "--allow-commands", "--snmp-commands"});
    ASSERT_TRUE(host.process->WaitForStderr("snmp: registered with the master", kLong))
        << host.Log();
    const std::string name = kObj + ".1.5.0", source = kObj + ".4.1.0";
    ASSERT_TRUE(WaitUntil([&] {
        auto v = Get(dir, master, {name, source}, Auth::V3, "rack-b");
        return v[name] == "rack-b" && v[source] == "3";
    })) << host.Log();
    const std::vector<std::string> set = NetSnmp(dir, {kSnmpset,
                                                       "-On",
                                                       "-Oq",
                                                       "-t",
                                                       "5",
                                                       "-r",
                                                       "0",
                                                       "-v3",
                                                       "-l",
                                                       "authPriv",
                                                       "-u",
                                                       kOperator,
                                                       "-a",
                                                       "SHA",
                                                       "-A",
                                                       kAuthPass,
                                                       "-x",
                                                       "AES",
                                                       "-X",
                                                       kPrivPass,
                                                       "-n",
                                                       "rack-b",
                                                       master.address(),
                                                       kShutdownAfter,
                                                       "i",
                                                       "60"});
    const Ran r = RunToEnd(set);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The host's default start delay: three minutes.
    ASSERT_TRUE(WaitUntil([&] { return !SentCommands(dir / "b.log").empty(); })) << host.Log();
    EXPECT_EQ(SentCommands(dir / "b.log"), std::vector<std::string>{"S01R0003"});
    EXPECT_TRUE(WaitUntil([&] {
        return GetOne(dir, master, kShutdownAfter) == "-1" &&
               Get(dir, master, {kShutdownAfter}, Auth::V3, "rack-b")[kShutdownAfter] != "-1";
    })) << host.Log();
    EXPECT_EQ(SentCommands(dir / "a.log"), std::vector<std::string>{});
    EXPECT_NE(host.Log().find("snmp: rack-b: set upsShutdownAfterDelay.0 = 60 from snmp in "
                              "context \"rack-b\": shutdown.return in 60 s, back 180 s later"),
              std::string::npos)
        << host.Log();
}

// Without --snmp-commands, or without the host's --allow-commands, every
// set is refused as notWritable and nothing reaches the line; the objects
// still read.
TEST_F(Snmpd, SetsAreRefusedUnlessSnmpCommandsAndCommandsAreBothOn) {
    const std::vector<std::vector<std::string>> configurations = {
        {}, {"--allow-commands"}, {"--snmp-commands"}};
    for (const std::vector<std::string>& extra : configurations) {
        SCOPED_TRACE(::testing::PrintToString(extra));
        TempDir dir;
        Master master(dir);
        e2e::WriteFile(dir / "scenario.json", Scenario());
        e2e::Sim sim =
            e2e::StartSim({"--scenario", dir / "scenario.json", "--log", dir / "sim.log"});
        std::vector<std::string> args = {"--port", sim.port};
        args.insert(args.end(), extra.begin(), extra.end());
        Host host = StartHost(dir, master.socket(), args);
        ASSERT_TRUE(host.process->WaitForStderr("snmp: registered with the master", kLong))
            << host.Log();
        ASSERT_TRUE(WaitUntil([&] { return GetOne(dir, master, kObj + ".4.1.0") == "3"; }))
            << host.Log();
        const std::string lock = GetOne(dir, master, kSpinLock);
        ASSERT_FALSE(lock.empty());
        for (const std::vector<std::string>& binds :
             {std::vector<std::string>{kSpinLock, "i", lock, kTestId, "o", kQuickTest},
              std::vector<std::string>{kShutdownAfter, "i", "30"},
              std::vector<std::string>{kAutoRestart, "i", "2"}}) {
            const Ran r = Set(dir, master, binds);
            EXPECT_NE(r.status, 0);
            EXPECT_NE((r.out + r.err).find("Reason: notWritable"), std::string::npos)
                << ::testing::PrintToString(binds) << "\n"
                << r.out << r.err;
        }
        EXPECT_EQ(GetOne(dir, master, kAutoRestart), "1");
        EXPECT_EQ(GetOne(dir, master, kSpinLock), lock);
        // A few rounds more: nothing but polling on the line.
        const std::size_t before = host.RecordCount();
        ASSERT_TRUE(WaitUntil([&] { return host.RecordCount() >= before + 2; })) << host.Log();
        EXPECT_EQ(SentCommands(dir / "sim.log"), std::vector<std::string>{});
    }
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
        const char* log;        // a line the host's log must have, "" for none from the export
        const char* more = "";  // other keys of the file
    };
    const Case cases[] = {
        {"true", 0, "snmp: serving the UPS MIB through the AgentX master at /var/agentx/master"},
        {"\"/run/x/agentx.sock\"", 0,
         "snmp: serving the UPS MIB through the AgentX master at /run/x/agentx.sock"},
        {"false", 0, ""},
        {"5", 2, "\"snmp-agentx\" must be true, false or a string"},
        // The sets, with and without the host's commands.
        {"true", 0,
         "snmp: serving the UPS MIB through the AgentX master at /var/agentx/master, taking "
         "sets of its test and control objects",
         R"("snmp-commands": true, "allow-commands": true, )"},
        {"true", 0, "snmp: --snmp-commands without --allow-commands: every set is refused",
         R"("snmp-commands": true, )"},
        {"true", 2, "\"snmp-commands\" must be true or false", R"("snmp-commands": "yes", )"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        e2e::WriteFile(dir / "host.json", std::string(R"({"ports": [{"path": "builtin"}], )") +
                                              c.more + R"("snmp-agentx": )" + c.value +
                                              R"(, "rounds": 1, "interval": 0.5, "db": ")" +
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
