// jx3-host's Modbus TCP server read by Debian's mbpoll and pymodbus, against
// the simulator's answers (ours and a real unit's), and by raw sockets that
// misbehave: half a frame, bytes that are no Modbus, too many connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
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
constexpr const char* kMbpoll = "/usr/bin/mbpoll";
constexpr const char* kPython = "/usr/bin/python3";

// The map's addresses the tests read (docs/modbus-registers.csv).
constexpr int kReadingsAt = 5;  // input register of the first reading
constexpr int kReadings = 20;
constexpr int kInputs = kReadingsAt + kReadings;
constexpr int kGivenAt = 10;  // discrete input of the first reading's "given"
constexpr int kDiscretes = kGivenAt + kReadings;
constexpr int kHoldings = 25;
constexpr uint16_t kSignedNone = 0x8000, kUnsignedNone = 0xFFFF;

bool WaitUntil(const std::function<bool()>& done, double timeout_s = kLong) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(timeout_s));
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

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

struct Host {
    std::unique_ptr<Process> process;
    unsigned short port = 0;
    std::string Log() const {
        process->WaitForStderr(std::string(1, '\x01'), 0.1);
        return process->Err();
    }
};

unsigned short PortAfter(Process& p, const std::string& mark) {
    if (!p.WaitForStderr(mark, kLong)) throw std::runtime_error("no \"" + mark + "\": " + p.Err());
    const std::string& err = p.Err();
    return static_cast<unsigned short>(std::stoul(err.substr(err.find(mark) + mark.size())));
}

Host StartHost(const TempDir& dir, std::vector<std::string> args) {
    Host h;
    args.insert(args.end(), {"--interval", "1", "--db", dir / "host.db", "--no-plugin-output",
                             "--modbus-listen", "127.0.0.1:0"});
    h.process = std::make_unique<Process>(e2e::HostArgs(std::move(args)));
    h.port = PortAfter(*h.process, "Modbus TCP server listening on 127.0.0.1:");
    return h;
}

// Registers (or bits) of one table through mbpoll, by PDU address.
std::vector<uint16_t> Mbpoll(const Host& h, int unit, const char* type, int address, int count) {
    const Ran r = RunToEnd({kMbpoll, "-m", "tcp", "-p", std::to_string(h.port), "-a",
                            std::to_string(unit), "-0", "-r", std::to_string(address), "-c",
                            std::to_string(count), "-t", type, "-1", "-o", "5", "127.0.0.1"});
    // "[5]: 	0x08A5" or "[3]: 	1", one line per address.
    std::map<int, uint16_t> got;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 4 || line[0] != '[') continue;
        const std::size_t close = line.find("]:");
        if (close == std::string::npos) continue;
        const std::string value = line.substr(line.find_first_not_of(" \t", close + 2));
        got[std::stoi(line.substr(1, close - 1))] =
            static_cast<uint16_t>(std::stoul(value, nullptr, 0));
    }
    std::vector<uint16_t> out;
    for (int a = address; a < address + count; ++a) {
        if (got.count(a) == 0) {
            ADD_FAILURE() << "mbpoll gave no address " << a << ": " << r.out << r.err;
            return {};
        }
        out.push_back(got[a]);
    }
    return out;
}

// pymodbus's answers to `requests` (see modbus_client.py).
Json::Value Pymodbus(const Host& h, const std::string& requests) {
    const Ran r = RunToEnd({kPython, JX3_MODBUS_CLIENT_PY, std::to_string(h.port), requests});
    Json::Value v;
    std::istringstream in(r.out);
    std::string errs;
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errs) || !v.isArray())
        ADD_FAILURE() << "pymodbus: " << r.out << r.err;
    return v;
}

std::vector<uint16_t> Values(const Json::Value& answer) {
    // None while the unit answers an exception (no state yet): the tests
    // wait for what they read.
    std::vector<uint16_t> out;
    if (!answer.isMember("values")) return out;
    for (const Json::Value& x : answer["values"]) out.push_back(static_cast<uint16_t>(x.asUInt()));
    return out;
}

std::string Read(int unit, const char* table, int address, int count) {
    return "{\"unit\": " + std::to_string(unit) + ", \"table\": \"" + table +
           "\", \"address\": " + std::to_string(address) + ", \"count\": " + std::to_string(count) +
           "}";
}

// The three tables whole, through pymodbus.
struct Tables {
    std::vector<uint16_t> input, discrete, holding;
};
Tables ReadAll(const Host& h, int unit = 1) {
    const Json::Value v = Pymodbus(h, "[" + Read(unit, "input", 0, kInputs) + ", " +
                                          Read(unit, "discrete", 0, kDiscretes) + ", " +
                                          Read(unit, "holding", 0, kHoldings) + "]");
    if (v.size() != 3) return {};
    return Tables{Values(v[0]), Values(v[1]), Values(v[2])};
}

// Two characters a register, high byte first, up to the first NUL.
std::string Text(const std::vector<uint16_t>& regs, std::size_t at, std::size_t count) {
    std::string s;
    for (std::size_t i = at; i < at + count && i < regs.size(); ++i) {
        for (const int shift : {8, 0}) {
            const char c = static_cast<char>(regs[i] >> shift & 0xFF);
            if (c == '\0') return s;
            s += c;
        }
    }
    return s;
}

// A reading's register from the text the UPS sent: its value times 10 to
// `decimals`, as a 16-bit two's complement word.
uint16_t Word(const std::string& text, int decimals) {
    return static_cast<uint16_t>(
        static_cast<int16_t>(std::lround(std::stod(text) * std::pow(10, decimals))));
}

// The readings in the map's order, from the answers' fields.
std::vector<uint16_t> ExpectedReadings(const std::vector<std::string>& q1,
                                       const std::vector<std::string>& q6) {
    return {Word(q1[0], 1),  Word(q1[1], 1),  Word(q6[0], 1),  Word(q6[1], 1),  Word(q6[2], 1),
            Word(q6[3], 1),  Word(q1[2], 1),  Word(q6[4], 1),  Word(q6[5], 1),  Word(q6[6], 1),
            Word(q6[7], 1),  Word(q6[8], 0),  Word(q6[9], 0),  Word(q6[10], 0), Word(q1[3], 0),
            Word(q6[11], 1), Word(q6[12], 1), Word(q6[15], 0), Word(q6[14], 0), Word(q6[13], 1)};
}

const char* kScenario = R"({"drift": false,
 "RT": ["JXPWR", "JX350", "V2.1", "3/3", "50", "0.90", "220", "50.0", "32", "76"],
 "Q1": ["221.3", "219.8", "220.4", "23", "49.9", "2.27", "28.5", "00000001"],
 "Q6": ["221.3", "222.1", "220.6", "50.1", "220.2", "219.7", "220.9", "49.9", "023", "025", "021",
        "217.9", "-216.6", "-05.5", "06932", "087", "L0"]})";

std::vector<std::string> Fields(const std::string& body) {
    std::vector<std::string> out;
    std::istringstream in(body);
    for (std::string f; in >> f;) out.push_back(f);
    return out;
}

// The fields of the last answer to `command` in the simulator's log.
std::vector<std::string> LastFields(const std::string& log, const std::string& command) {
    std::vector<std::string> fields;
    for (const e2e::SimAnswer& a : e2e::ReadSimLog(log)) {
        if (a.command != command || a.answer.size() < 3 || a.answer[0] != '(') continue;
        std::string body = a.answer.substr(1);
        while (!body.empty() && (body.back() == '\r' || body.back() == '\n' || body.back() == ')'))
            body.pop_back();
        fields = Fields(body);
    }
    return fields;
}

class Modbus : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::access(kMbpoll, X_OK), 0) << "mbpoll missing: scripts/deps.sh installs it";
        const Ran r = RunToEnd({kPython, "-c", "import pymodbus.client"});
        ASSERT_EQ(r.status, 0) << "pymodbus missing: scripts/deps.sh installs it: " << r.err;
    }
};

// Every register of a record whose answers are known, read through mbpoll
// and through pymodbus, against the simulator's answers in its log.
TEST_F(Modbus, EveryRegisterOfAKnownRecordThroughMbpollAndPymodbus) {
    TempDir dir;
    e2e::WriteFile(dir / "scenario.json", kScenario);
    e2e::Sim sim = e2e::StartSim({"--scenario", dir / "scenario.json", "--log", dir / "sim.log"});
    Host host = StartHost(dir, {"--port", sim.port});
    Tables t;
    ASSERT_TRUE(WaitUntil([&] {
        t = ReadAll(host);
        return t.input.size() == kInputs && t.input[1] == 1;  // fresh
    })) << host.Log();
    const std::vector<std::string> q1 = LastFields(dir / "sim.log", "Q1");
    const std::vector<std::string> q6 = LastFields(dir / "sim.log", "Q6");
    ASSERT_EQ(q1.size(), 8u);
    ASSERT_GE(q6.size(), 17u);
    const std::vector<uint16_t> readings = ExpectedReadings(q1, q6);
    EXPECT_EQ(readings[16], 0xF78A);  // -216.6 V, signed
    EXPECT_EQ(readings[19], 0xFFC9);  // -5.5 °C

    const std::vector<uint16_t> mb_input = Mbpoll(host, 1, "3:hex", 0, kInputs);
    const std::vector<uint16_t> mb_discrete = Mbpoll(host, 1, "1", 0, kDiscretes);
    const std::vector<uint16_t> mb_holding = Mbpoll(host, 1, "4:hex", 0, kHoldings);
    const std::time_t now = std::time(nullptr);
    for (const std::vector<uint16_t>& ir : {t.input, mb_input}) {
        ASSERT_EQ(ir.size(), std::size_t(kInputs));
        EXPECT_LE(ir[0], 5) << "record age";
        EXPECT_EQ(ir[1], 1) << "fresh";
        const std::time_t at = static_cast<std::time_t>(uint32_t{ir[2]} << 16 | ir[3]);
        EXPECT_LE(std::abs(now - at), 10) << "record time";
        EXPECT_EQ(ir[4], 0) << "threshold signals";
        EXPECT_EQ(std::vector<uint16_t>(ir.begin() + kReadingsAt, ir.end()), readings);
    }
    // On line (Q1's first status bit 0), the beeper on (its last), every
    // reading given.
    std::vector<uint16_t> discrete = {1, 0, 0, 0, 0, 0, 0, 0, 1, 1};
    discrete.resize(kDiscretes, 1);
    EXPECT_EQ(t.discrete, discrete);
    EXPECT_EQ(mb_discrete, discrete);
    for (const std::vector<uint16_t>& hrs : {t.holding, mb_holding}) {
        const std::vector<uint16_t>* hr = &hrs;
        ASSERT_EQ(hr->size(), std::size_t(kHoldings));
        EXPECT_EQ((*hr)[0], 1) << "map version";
        EXPECT_EQ(Text(*hr, 1, 3), "JXPWR");
        EXPECT_EQ(Text(*hr, 4, 3), "JX350");
        EXPECT_EQ(Text(*hr, 7, 2), "V2.1");
        EXPECT_EQ(Text(*hr, 9, 16), "jx3-1");
    }
}

// A real unit's answers, as captured: only phase 1 wired, the others'
// readings sent as placeholders, which read as the sentinels, not given.
TEST_F(Modbus, ARealUnitsPlaceholdersReadAsSentinels) {
    TempDir dir;
    e2e::WriteFile(dir / "scenario.json", R"({"drift": false,
 "Q1": ["208.4", "140.0", "208.4", "034", "59.9", "2.05", "35.0", "00110000"],
 "Q6": ["225.4", "---.-", "---.-", "49.9", "226.3", "---.-", "---.-", "49.9", "013", "---",
        "---", "027.1", "---.-", "26.5", "02293", "100", "82", "00000000", "00000000", "11"]})");
    e2e::Sim sim = e2e::StartSim({"--scenario", dir / "scenario.json"});
    Host host = StartHost(dir, {"--port", sim.port, "--modbus-unit", "jx3-1=17"});
    Tables t;
    ASSERT_TRUE(WaitUntil([&] {
        t = ReadAll(host, 17);
        return t.input.size() == kInputs && t.input[1] == 1;
    })) << host.Log();
    const std::vector<uint16_t> want = {
        2084, 1400, 2254,          kSignedNone,   kSignedNone,  // input voltages
        499,  2084, 2263,          kSignedNone,   kSignedNone,  // input frequency, output voltages
        499,  13,   kUnsignedNone, kUnsignedNone,               // output frequency, loads
        34,   271,  kSignedNone,                                // ups.load, battery voltages
        100,  2293, 265,                                        // charge, runtime, temperature
    };
    EXPECT_EQ(std::vector<uint16_t>(t.input.begin() + kReadingsAt, t.input.end()), want);
    ASSERT_EQ(t.discrete.size(), std::size_t(kDiscretes));
    for (int k = 0; k < kReadings; ++k) {
        const bool placeholder = want[k] == kSignedNone || want[k] == kUnsignedNone;
        EXPECT_EQ(t.discrete[kGivenAt + k], placeholder ? 0 : 1) << "reading " << k;
    }
    // "00110000": on line, on bypass, the UPS failed (ALARM); the beeper
    // off but known.
    EXPECT_EQ(std::vector<uint16_t>(t.discrete.begin(), t.discrete.begin() + kGivenAt),
              (std::vector<uint16_t>{1, 0, 0, 1, 1, 0, 0, 0, 0, 1}));
    // Unit 1 is no UPS now: its data id's default gave way to the option.
    const Json::Value other = Pymodbus(host, "[" + Read(1, "input", 0, 1) + "]");
    EXPECT_EQ(other[0]["exception"].asInt(), 0x0A) << other.toStyledString();
    EXPECT_EQ(host.Log().find("was refused"), std::string::npos) << host.Log();
}

// The UPS stops answering: once stale, no reading and no record flag is
// served, the age grows; it answers again and all of it is back.
TEST_F(Modbus, StaleReadingsAreSentinelsUntilTheUpsAnswersAgain) {
    TempDir dir;
    e2e::WriteFile(dir / "scenario.json", kScenario);
    e2e::Sim sim = e2e::StartSim({"--scenario", dir / "scenario.json"});
    Host host = StartHost(dir, {"--port", sim.port});
    Tables t;
    ASSERT_TRUE(WaitUntil([&] {
        t = ReadAll(host);
        return t.input.size() == kInputs && t.input[1] == 1;
    })) << host.Log();
    // The simulator stops answering (and reading) while stopped.
    ASSERT_EQ(::kill(sim.process->pid(), SIGSTOP), 0);
    ASSERT_TRUE(WaitUntil([&] {
        t = ReadAll(host);
        return t.input.size() == kInputs && t.input[1] == 0;
    })) << ::testing::PrintToString(t.input) << "\n"
        << host.Log();
    const std::vector<uint16_t> signs = {1, 1, 1, 1, 1, 0, 1, 1, 1, 1,
                                         0, 0, 0, 0, 0, 1, 1, 0, 0, 1};
    for (int k = 0; k < kReadings; ++k)
        EXPECT_EQ(t.input[kReadingsAt + k], signs[k] ? kSignedNone : kUnsignedNone) << k;
    EXPECT_GE(t.input[0], 3) << "age of the last record";
    EXPECT_NE(t.input[2], 0xFFFF) << "the last record's time stays";
    std::vector<uint16_t> discrete(kDiscretes, 0);
    discrete[7] = 1;  // stale, and nothing else
    EXPECT_EQ(t.discrete, discrete);
    EXPECT_EQ(Text(t.holding, 1, 3), "JXPWR") << "the identity stays";
    ::kill(sim.process->pid(), SIGCONT);
    ASSERT_TRUE(WaitUntil([&] {
        t = ReadAll(host);
        return t.input.size() == kInputs && t.input[1] == 1;
    })) << host.Log();
    EXPECT_EQ(t.input[kReadingsAt], 2213);
    EXPECT_EQ(t.discrete[0], 1);
    EXPECT_EQ(t.discrete[7], 0);
}

// The threshold signals of the settings, one discrete input each after the
// fixed ones, as the start log names them; a raised one is also ALARM.
TEST_F(Modbus, ThresholdAlarmsAreDiscreteInputsNamedInTheLog) {
    TempDir dir;
    e2e::WriteFile(dir / "scenario.json", kScenario);
    e2e::WriteFile(dir / "settings.json", R"({"thresholdSetting": {
 "input_voltage": {"Field": "q1_field0_x10", "Threshold": 220},
 "battery_capacity": {"Field": "q6_field15", "Threshold": 50, "Direction": "below"}}})");
    e2e::Sim sim = e2e::StartSim({"--scenario", dir / "scenario.json"});
    Host host = StartHost(dir, {"--port", sim.port, "--settings", dir / "settings.json"});
    Tables t;
    ASSERT_TRUE(WaitUntil([&] {
        t = ReadAll(host);
        return t.input.size() == kInputs && t.input[1] == 1 && t.input[4] == 2;
    })) << host.Log();
    const Json::Value got = Pymodbus(host, "[" + Read(1, "discrete", 0, kDiscretes + 2) + ", " +
                                               Read(1, "discrete", kDiscretes + 2, 1) + "]");
    const std::vector<uint16_t> bits = Values(got[0]);
    ASSERT_EQ(bits.size(), std::size_t(kDiscretes + 2)) << got.toStyledString();
    EXPECT_EQ(got[1]["exception"].asInt(), 0x02) << "no third signal";
    std::map<std::string, uint16_t> raised;
    for (int i = 0; i < 2; ++i) {
        const std::string mark =
            "jx3-1: discrete input " + std::to_string(kDiscretes + i) + " is threshold ";
        const std::string log = host.Log();
        const std::size_t at = log.find(mark);
        ASSERT_NE(at, std::string::npos) << log;
        const std::size_t from = at + mark.size();
        raised[log.substr(from, log.find('\n', from) - from)] = bits[kDiscretes + i];
    }
    // 221.3 V is above 220; a charge of 87 % is not below 50.
    EXPECT_EQ(raised,
              (std::map<std::string, uint16_t>{{"input_voltage", 1}, {"battery_capacity", 0}}));
    EXPECT_EQ(bits[4], 1) << "ALARM";
}

// A loopback TCP connection from `from` (an address of 127/8).
int Connect(unsigned short port, const char* from = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    return fd;
}

struct Socket {
    int fd;
    explicit Socket(unsigned short port, const char* from = "127.0.0.1")
        : fd(Connect(port, from)) {}
    ~Socket() { ::close(fd); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    void Send(const std::vector<uint8_t>& bytes) const {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // What comes within `timeout_s`, until `want` bytes; the end of the
    // connection sets `closed`.
    std::vector<uint8_t> Receive(std::size_t want, double timeout_s, bool* closed) const {
        std::vector<uint8_t> got;
        *closed = false;
        const auto end = Clock::now() + std::chrono::milliseconds(int(timeout_s * 1000));
        while (got.size() < want && Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
            uint8_t buf[512];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                *closed = true;
                break;
            }
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    // Whether the server closes it within `timeout_s`.
    bool ClosedWithin(double timeout_s) const {
        bool closed = false;
        Receive(1 << 20, timeout_s, &closed);
        return closed;
    }
    // A request of input register 0 answered whole: with data, or an
    // exception before the host has a state.
    bool Answered() const {
        Send({0, 9, 0, 0, 0, 6, 1, 4, 0, 0, 0, 1});
        bool closed = false;
        std::vector<uint8_t> got = Receive(7, kLong, &closed);
        if (got.size() < 7 || got[0] != 0 || got[1] != 9) return false;
        const std::size_t whole = 6u + got[5];
        if (got.size() < whole) {
            const std::vector<uint8_t> rest = Receive(whole - got.size(), kLong, &closed);
            got.insert(got.end(), rest.begin(), rest.end());
        }
        return got.size() == whole;
    }
};

// Frames pymodbus will not send: the protocol's bounds, read from a raw
// socket. Each answer is the exception of the function asked.
TEST_F(Modbus, EveryExceptionCodeThroughPymodbusAndRawFrames) {
    TempDir dir;
    e2e::WriteFile(dir / "scenario.json", kScenario);
    e2e::Sim sim = e2e::StartSim({"--scenario", dir / "scenario.json"});
    Host host = StartHost(dir, {"--port", sim.port});
    ASSERT_TRUE(WaitUntil([&] {
        const Tables t = ReadAll(host);
        return t.input.size() == kInputs && t.input[1] == 1;
    })) << host.Log();
    const Json::Value got =
        Pymodbus(host, "[" + Read(2, "input", 0, 1) + ", " + Read(1, "write", 0, 1) + ", " +
                           Read(1, "coils", 0, 1) + ", " + Read(1, "input", kInputs, 1) + ", " +
                           Read(1, "holding", 0, kHoldings + 1) + ", " + Read(1, "input", 0, 126) +
                           ", " + Read(1, "discrete", 0, kDiscretes) + "]");
    ASSERT_EQ(got.size(), 7u) << got.toStyledString();
    const int want[] = {0x0A, 0x01, 0x02, 0x02, 0x02, 0x03};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(got[i]["exception"].asInt(), want[i]) << i << ": " << got[i].toStyledString();
    EXPECT_EQ(got[6]["values"].size(), std::size_t(kDiscretes)) << "still served after them";

    struct Case {
        const char* what;
        std::vector<uint8_t> pdu;
        uint8_t want;
    };
    const Case cases[] = {
        {"count 0", {4, 0, 0, 0, 0}, 0x03},
        {"2001 bits", {2, 0, 0, 0x07, 0xD1}, 0x03},
        {"a read one byte short", {3, 0, 0, 0}, 0x03},
        {"device identification", {0x2B, 0x0E, 1, 0}, 0x01},
        {"write registers", {16, 0, 0, 0, 1, 2, 0, 1}, 0x01},
    };
    Socket s(host.port);
    for (const Case& c : cases) {
        std::vector<uint8_t> frame = {0x12, 0x34, 0, 0, 0, static_cast<uint8_t>(c.pdu.size() + 1),
                                      1};
        frame.insert(frame.end(), c.pdu.begin(), c.pdu.end());
        s.Send(frame);
        bool closed = false;
        EXPECT_EQ(s.Receive(9, kLong, &closed),
                  (std::vector<uint8_t>{0x12, 0x34, 0, 0, 0, 3, 1,
                                        static_cast<uint8_t>(c.pdu[0] | 0x80), c.want}))
            << c.what;
    }
    EXPECT_NE(host.Log().find("exception 10 (gateway path unavailable)"), std::string::npos);
}

// Raw clients that hold places: half a frame and silence, bytes that are
// no Modbus, more connections than the limits; the counts in the metrics.
TEST_F(Modbus, HalfFramesStrangersAndTheLimits) {
    TempDir dir;
    e2e::WriteFile(dir / "scenario.json", kScenario);
    e2e::Sim sim = e2e::StartSim({"--scenario", dir / "scenario.json"});
    Host host = StartHost(dir, {"--port", sim.port, "--modbus-max-clients", "4",
                                "--modbus-max-per-address", "3", "--metrics-listen", "0"});
    {
        // One that has sent nothing yet is not held to the deadline.
        Socket quiet(host.port);
        Socket half(host.port);
        half.Send({0, 1, 0, 0, 0, 6, 1});  // the header, no PDU
        const auto start = Clock::now();
        EXPECT_TRUE(half.ClosedWithin(kLong));
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1500)) << "given its 2 s";
        EXPECT_TRUE(host.process->WaitForStderr("sent no whole request in time; closed", kLong));
        EXPECT_FALSE(quiet.ClosedWithin(0.5));
        EXPECT_TRUE(quiet.Answered());
    }
    {
        Socket stranger(host.port);
        stranger.Send({'G', 'E', 'T', ' ', 'V', 'A', 'R', ' ', 'j', 'x', '\n'});
        EXPECT_TRUE(stranger.ClosedWithin(kLong));
        EXPECT_TRUE(host.process->WaitForStderr("no Modbus TCP frame; closed", kLong));
    }
    // Three from 127.0.0.1, each answered: the fourth from there is over
    // the address's share.
    std::vector<std::unique_ptr<Socket>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Socket>(host.port));
        ASSERT_TRUE(held.back()->Answered());
    }
    {
        Socket over(host.port);
        EXPECT_TRUE(over.ClosedWithin(kLong));
    }
    // One more from another address fills the limit and sends nothing; a
    // client from a third address makes it give way.
    // (Accepted in the order they connect: the silent one first.)
    Socket silent(host.port, "127.0.0.2");
    Socket third(host.port, "127.0.0.3");
    EXPECT_TRUE(silent.ClosedWithin(kLong)) << host.Log();
    EXPECT_TRUE(third.Answered());
    // Every place now holds an answered client: one more is closed at once.
    Socket fourth(host.port, "127.0.0.4");
    EXPECT_TRUE(fourth.ClosedWithin(kLong));
    for (const auto& s : held) EXPECT_TRUE(s->Answered()) << "the polling clients stay";

    const unsigned short metrics = PortAfter(*host.process, "metrics: serving http://127.0.0.1:");
    Socket http(metrics);
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    http.Send(std::vector<uint8_t>(get.begin(), get.end()));
    bool closed = false;
    const std::vector<uint8_t> body = http.Receive(1 << 20, kLong, &closed);
    const std::string page(body.begin(), body.end());
    // The share and the full limit; the silent client made room, unrefused.
    EXPECT_NE(page.find("jx3host_connections_refused_total{server=\"modbus\"} 2\n"),
              std::string::npos)
        << page;
}

TEST_F(Modbus, AnIdleClientIsClosed) {
    TempDir dir;
    e2e::WriteFile(dir / "scenario.json", kScenario);
    e2e::Sim sim = e2e::StartSim({"--scenario", dir / "scenario.json"});
    Host host = StartHost(dir, {"--port", sim.port, "--modbus-idle-timeout", "1"});
    Socket s(host.port);
    ASSERT_TRUE(s.Answered());
    const auto start = Clock::now();
    EXPECT_TRUE(s.ClosedWithin(kLong));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(800));
}

// Checked before anything starts: unit ids, a UPS of no name.
TEST_F(Modbus, BadUnitsAreRefusedAtStart) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--modbus-unit", "jx3-1=0"}, "a unit id from 1 to 247"},
        {{"--modbus-unit", "jx3-1=248"}, "a unit id from 1 to 247"},
        {{"--modbus-unit", "jx3-1"}, "UPS=ID"},
        {{"--modbus-unit", "rack-z=3"}, "no UPS is named \"rack-z\""},
        {{"--data-id", "1", "--port", "a", "--port", "b", "--modbus-unit", "jx3-1=5",
          "--modbus-unit", "jx3-2=5"},
         "unit 5 is jx3-1's already"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--db", dir / "x.db", "--modbus-listen", "127.0.0.1:0"};
        if (c.args[0] != "--data-id") args.insert(args.end(), {"--port", "builtin"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Ran r = RunToEnd(e2e::HostArgs(args));
        EXPECT_EQ(r.status, 2) << c.says << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

}  // namespace
