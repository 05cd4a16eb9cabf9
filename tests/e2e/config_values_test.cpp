// Values of the configuration that would be read as something else than
// what the file says: a zero byte in a path (the system would open the name
// up to it) and a UPS name no client can address. Each is bad input at
// --check-config, with its place, and at start, before anything is written.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

constexpr double kEnd = 60.0;

struct ValueCase {
    const char* name;
    std::string text;   // the configuration; DIR stands for the test's folder
    const char* place;  // "LINE:COLUMN" of the problem, "" when the settings' reader names it
    const char* says;
};

void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << c.name;
}

std::string InDir(std::string text, const std::string& dir) {
    for (std::size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir);
    return text;
}

class BadValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(BadValue, IsRefusedByTheCheckAndAtStart) {
    const ValueCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "host.json", InDir(c.text, dir.path()));
    {
        Process check(HostArgs({"--check-config", "--config", dir / "host.json"}));
        EXPECT_EQ(check.Wait(kEnd), 2) << check.Err();
        // A host built without libmosquitto refuses every MQTT setting first.
        if (check.Err().find("built without MQTT") != std::string::npos)
            GTEST_SKIP() << "this jx3-host has no MQTT";
        const std::vector<std::string> errors = LinesWith(check.Err(), "jx3-host: error: ");
        ASSERT_EQ(errors.size(), 1u) << check.Err();
        if (*c.place != '\0') {
            EXPECT_NE(errors[0].find(dir / "host.json:" + c.place + ": "), std::string::npos)
                << errors[0];
        }
        EXPECT_NE(errors[0].find(c.says), std::string::npos) << errors[0];
    }
    // Started: the same refusal; no database, neither the name given nor
    // the one cut at the zero byte.
    Process host(HostArgs({"--config", dir / "host.json", "--rounds", "1"}), [&] {
        SpawnOptions o;
        o.cwd = dir.path();
        return o;
    }());
    EXPECT_EQ(host.Wait(kEnd), 2) << host.Err();
    EXPECT_NE(host.Err().find(c.says), std::string::npos) << host.Err();
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"host.json"});
}

const ValueCase kBadValues[] = {
    {"db_with_zero_byte", R"({"db": "DIR/x\u0000y"})", "1:8", "\"db\" holds a zero byte"},
    {"settings_path_with_zero_byte", R"({"db": "DIR/h.db",
 "settings": "DIR/s\u0000.json"})",
     "2:14", "\"settings\" holds a zero byte"},
    {"ca_file_with_zero_byte", R"({"db": "DIR/h.db", "mqtt": "mqtts://127.0.0.1:1",
 "mqtt-ca": "DIR/ca\u0000.pem"})",
     "2:13", "\"mqtt-ca\" holds a zero byte"},
    {"listen_list_entry_with_zero_byte", R"({"db": "DIR/h.db",
 "nut-listen": ["127.0.0.1:0", "127.0.0.1\u0000:1"]})",
     "2:32", "\"nut-listen\" holds a zero byte"},
    {"port_path_with_zero_byte", R"({"ports": [{"path": "/dev/tty\u0000S0"}], "db": "DIR/h.db"})",
     "1:21", "ports[0].path holds a zero byte"},
    {"password_file_with_zero_byte", R"({"db": "DIR/h.db", "mqtt": "mqtt://127.0.0.1:1",
 "settings": {"mqtt": {"username": "u", "passwordFile": "DIR/pw\u0000x"}}})",
     "", "mqtt.passwordFile holds a zero byte"},
    {"port_name_with_at", R"({"db": "DIR/h.db", "ports": [{"path": "/dev/null",
  "name": "rack@a"}]})",
     "2:11", "ports[0].name must be a UPS name the clients can address"},
    {"ups_name_with_at", R"({"db": "DIR/h.db", "settings": {"upsNames": {"1": "rack@a"}}})", "",
     "upsNames.1 is not a UPS name"},
    // Served as they are to every client: printable text, not too long for any.
    {"port_mfr_not_a_string", R"({"db": "DIR/h.db", "ports": [{"path": "/dev/null",
  "mfr": 7}]})",
     "2:10", "ports[0].mfr must be a string of at most 64 printable characters"},
    {"port_model_with_line_feed", R"({"db": "DIR/h.db", "ports": [{"path": "/dev/null",
  "model": "a\nb"}]})",
     "2:12", "ports[0].model must be a string of at most 64 printable characters"},
    {"port_serial_too_long", R"({"db": "DIR/h.db", "ports": [{"path": "/dev/null",
  "serial": "12345678901234567890123456789012345678901234567890123456789012345"}]})",
     "2:13", "ports[0].serial must be a string of at most 64 printable characters"},
};

INSTANTIATE_TEST_SUITE_P(Config, BadValue, ::testing::ValuesIn(kBadValues),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
