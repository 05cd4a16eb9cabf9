// The UPS network server's connection state: bytes as a client sends them,
// cut into lines (at most 512 bytes), answered by a session that logs in and
// out, while the host publishes, loses its port and the clock moves on.
//
// Input: steps of one header byte and a chunk. The header's low three bits
// are a host event before the chunk (0 none, 1 a record published, 2 the
// port lost, 3 the port back, 4 a restored record, 5 one second later,
// 6 ten seconds later, 7 the client reconnects); its high five bits n give
// the chunk's length: n below 24, else (n - 23) * 64.
//
// Every answer must be whole lines of the protocol's forms, lists closed,
// error codes from the protocol's list, quoted values readable back; a
// line over the limit ends the connection; logins count only while their
// connection lasts.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "driver/jx3_50m_data.h"
#include "engine/ups_states.h"
#include "exports/nut/protocol.h"
#include "exports/nut/registry.h"
#include "exports/nut/settings.h"
#include "fuzz/fuzz_support.h"
#include "model/jx3_50m_readings.h"

namespace {

using jx3nut::Clock;

constexpr const char* kHeads[] = {
    "OK",         "ERR ",      "BEGIN LIST ", "END LIST ",  "UPS ",     "VAR ",
    "TYPE ",      "DESC ",     "UPSDESC ",    "NUMLOGINS ", "NUMVARS ", "CLIENT ",
    "Commands: ", "jx3-host ", "CMDDESC ",    "CMD ",       "RW ",      "ENUM ",
    "RANGE ",     "ON",        "OFF",         "PENDING",    "SUCCESS",
};
constexpr const char* kErrors[] = {
    "ACCESS-DENIED",
    "UNKNOWN-UPS",
    "VAR-NOT-SUPPORTED",
    "CMD-NOT-SUPPORTED",
    "INVALID-ARGUMENT",
    "UNKNOWN-COMMAND",
    "DATA-STALE",
    "ALREADY-LOGGED-IN",
    "USERNAME-REQUIRED",
    "PASSWORD-REQUIRED",
    "ALREADY-SET-USERNAME",
    "ALREADY-SET-PASSWORD",
    "FEATURE-NOT-CONFIGURED",
    "INVALID-VALUE",
    "ALREADY-SSL-MODE",
    "FAILED",
    "UNKNOWN",
};
// Password checks are slow on purpose; a few per input are enough to reach
// every state, the rest are refused as a wrong password would be.
constexpr int kChecksPerInput = 3;

bool StartsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The host's state of each UPS, as the server is handed it.
constexpr auto kStart = std::chrono::hours(1);

// A round a second, the default low levels.
jx3engine::StateConfig Config() {
    jx3engine::StateConfig c;
    c.interval = 1.0;
    return c;
}

struct World {
    World()
        : registry(Users(),
                   [this](const jx3engine::UpsInfo& u) {
                       return states.ForceShutdown(u.data_id, Clock::time_point{} + kStart);
                   }),
          states(Config(), [this](const jx3engine::UpsInfo& u, const jx3engine::UpsState& st) {
              registry.SetState(u, st);
          }) {
        one.data_id = 1;
        one.name = "jx3-1";
        one.port = "/dev/ttyS0";
        two.data_id = 2;
        two.name = "rack-b";
        two.port = "/dev/ttyS1";
        registry.SetUpses({one, two});
        states.SetUpses({one, two});
        states.PortState(one, true, Clock::time_point{} + kStart);
        record.assign(sizeof(JX3_50M_Data_t), 0);
        const char* q1 = "10000001";
        std::memcpy(
            record.data() + jx3driver::kFields[jx3driver::FieldIndex("q1_field7_char0")].offset, q1,
            1);
        record[jx3driver::kFields[jx3driver::FieldIndex("q6_field15")].offset] = 15;
    }

    static std::vector<jx3nut::User> Users() {
        // SHA-256-crypt at its lowest cost: "pw".
        return {{"mon",
                 "$5$rounds=1000$fuzzsalt$mHgO0SkrCLgPfQN0WzvafcDYfx8VQqxcrLH3/VCZqKC",
                 {"jx3-1"},
                 false},
                {"admin",
                 "$5$rounds=1000$fuzzsalt$mHgO0SkrCLgPfQN0WzvafcDYfx8VQqxcrLH3/VCZqKC",
                 {"jx3-1", "rack-b"},
                 true}};
    }

    jx3engine::UpsInfo one, two;
    std::vector<unsigned char> record;
    jx3nut::Registry registry;
    jx3engine::UpsStates states;
};

void CheckReply(const std::string& text, bool logged_in, const jx3nut::Registry& reg) {
    if (text.empty()) return;
    FUZZ_CHECK(text.back() == '\n');
    FUZZ_CHECK(text.find('\r') == std::string::npos);
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    std::string open;
    for (const std::string& l : lines) {
        FUZZ_CHECK(!l.empty());
        bool known = l == "1.3";
        for (const char* h : kHeads) known = known || StartsWith(l, h);
        FUZZ_CHECK(known);
        std::vector<std::string> w;
        FUZZ_CHECK(jx3nut::SplitWords(l, &w));
        if (StartsWith(l, "ERR ")) {
            FUZZ_CHECK(lines.size() == 1);
            bool listed = false;
            for (const char* e : kErrors) listed = listed || w.at(1) == e;
            FUZZ_CHECK(listed);
        }
        if (StartsWith(l, "BEGIN LIST ")) {
            FUZZ_CHECK(open.empty());
            open = l.substr(6);
        } else if (StartsWith(l, "END LIST ")) {
            FUZZ_CHECK(l.substr(4) == open);
            open.clear();
        } else if (StartsWith(l, "VAR ") || StartsWith(l, "UPS ") || StartsWith(l, "CLIENT ")) {
            FUZZ_CHECK(lines.size() == 1 || !open.empty());
        }
        if (StartsWith(l, "NUMLOGINS jx3-1 "))
            FUZZ_CHECK(w.at(2) == std::to_string(reg.Logins("jx3-1").size()));
    }
    FUZZ_CHECK(open.empty());
    (void)logged_in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    World world;
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    uint64_t id = 1;
    auto session = std::make_unique<jx3nut::Session>(world.registry, id, "127.0.0.1");
    jx3nut::LineAssembler lines;
    int checks = 0;
    bool closed = false;

    std::size_t at = 0;
    while (at < size) {
        const uint8_t h = data[at++];
        const unsigned n = h >> 3;
        std::size_t len = n < 24 ? n : (n - 23u) * 64u;
        len = std::min(len, size - at);
        jx3engine::PublishedRecord rec;
        rec.record = world.record;
        // A restored record saved some seconds ago, or at no known time.
        const std::time_t wall = 1800000000;
        rec.unix_time = h & 0x80 ? 0 : wall - (h >> 3);
        switch (h & 7) {
            case 1:
                world.states.Published(world.one, rec, {}, now, wall);
                break;
            case 2:
                world.states.PortState(world.one, false, now);
                break;
            case 3:
                world.states.PortState(world.one, true, now);
                break;
            case 4:
                rec.restored = true;
                world.states.Published(world.one, rec, {}, now, wall);
                break;
            case 5:
                now += std::chrono::seconds(1);
                world.states.Tick(now);
                break;
            case 6:
                now += std::chrono::seconds(10);
                world.states.Tick(now);
                break;
            case 7:
                session->End();
                FUZZ_CHECK(world.registry.Logins("jx3-1").empty());
                FUZZ_CHECK(world.registry.Logins("rack-b").empty());
                session = std::make_unique<jx3nut::Session>(world.registry, ++id, "::1");
                lines = jx3nut::LineAssembler();
                closed = false;
                break;
            default:
                break;
        }
        if (!closed) lines.Append(reinterpret_cast<const char*>(data + at), len);
        at += len;
        std::string line;
        while (!closed) {
            const jx3nut::LineAssembler::Status s = lines.Next(&line);
            if (s == jx3nut::LineAssembler::Status::NeedMore) break;
            if (s == jx3nut::LineAssembler::Status::TooLong) {
                closed = true;
                break;
            }
            FUZZ_CHECK(line.size() <= jx3nut::kMaxLine);
            FUZZ_CHECK(line.find('\n') == std::string::npos);
            // Words quoted back read as the same words.
            std::vector<std::string> words, again;
            if (jx3nut::SplitWords(line, &words)) {
                std::string quoted;
                for (const std::string& w : words) quoted += jx3nut::Quote(w) + " ";
                FUZZ_CHECK(jx3nut::SplitWords(quoted, &again));
                FUZZ_CHECK(again == words);
            }
            jx3nut::Reply r = session->Handle(line, now);
            if (r.login) {
                const bool ok = checks++ < kChecksPerInput &&
                                jx3nut::CheckLogin(*r.login, World::Users()[0].password_hash);
                if (ok) FUZZ_CHECK(r.login->user != nullptr && r.login->password == "pw");
                const bool was_logged_in = session->logged_in();
                r = session->FinishLogin(ok);
                if (!words.empty() && words[0] == "LOGIN") {
                    FUZZ_CHECK(session->logged_in() == ok || r.text == "ERR ACCESS-DENIED\n");
                } else {
                    // A command's own check of the password: it logs no one in.
                    FUZZ_CHECK(session->logged_in() == was_logged_in);
                    FUZZ_CHECK(ok || r.text == "ERR ACCESS-DENIED\n");
                }
            }
            CheckReply(r.text, session->logged_in(), world.registry);
            if (r.close) closed = true;
        }
        // What a connection holds stays bounded whatever it is sent.
        FUZZ_CHECK(lines.held() <= jx3nut::kMaxLine + 64 * 31);
    }
    session->End();
    return 0;
}
