// The configuration file: --check-config's verdict and the place of the
// first problem, the command line over the file, and SIGHUP reading it again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

constexpr double kEnd = 60.0;

struct ConfigCase {
    const char* name;
    const char* text;
    const char* place;  // "LINE:COLUMN" of the first problem
    const char* says;   // part of the error line
};

void PrintTo(const ConfigCase& c, std::ostream* os) {
    *os << c.name;
}

class CheckConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(CheckConfig, ReportsTheFirstProblemWithItsPlace) {
    const ConfigCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "host.json", c.text);
    Process host(HostArgs({"--check-config", "--config", dir / "host.json"}));
    EXPECT_EQ(host.Wait(kEnd), 2);
    EXPECT_TRUE(host.OutLines().empty());
    const std::vector<std::string> errors = LinesWith(host.Err(), "jx3-host: error: ");
    ASSERT_EQ(errors.size(), 1u) << host.Err();
    EXPECT_NE(errors[0].find(dir / "host.json:" + c.place + ": "), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.says), std::string::npos) << errors[0];
}

const ConfigCase kProblems[] = {
    {"trailing_comma", "{\n  \"interval\": 1,\n  \"db\": \"x.db\",\n}\n", "4:1", "not JSON"},
    {"duplicate_key", "{\"interval\": 1,\n \"interval\": 2}", "2:2", "Duplicate key"},
    {"not_an_object", "[1, 2]", "1:1", "must be a JSON object"},
    {"unknown_key", "{\n  \"interval\": 1,\n    \"intervall\": 2\n}", "3:5",
     "unknown key \"intervall\""},
    // In the file's order, not the parser's (sorted) one.
    {"first_in_file_order", "{\"zzz\": 1,\n \"interval\": 0}", "1:2", "unknown key \"zzz\""},
    {"port_is_in_ports", "{\"port\": \"/dev/ttyUSB0\"}", "1:2", "\"ports\""},
    {"interval_out_of_range", "{\n  \"interval\": 0\n}", "2:15", "interval"},
    {"interval_not_a_number", "{\"interval\": \"soon\"}", "1:14", "interval"},
    {"interval_a_list", "{\"interval\": [1]}", "1:14", "must be a string or a number"},
    {"ports_not_a_list", "{\"ports\": \"/dev/ttyUSB0\"}", "1:11", "list of UPSes"},
    {"port_without_path", "{\"ports\": [{\"name\": \"a\"}]}", "1:12", "has no \"path\""},
    {"port_unknown_key", "{\"ports\": [{\"path\": \"/dev/a\",\n  \"baud\": 9600}]}", "2:3",
     "unknown key \"baud\" in ports[0] (known: path, data_id, name, mfr, model, serial, "
     "self-test)"},
    // A port's self-test: the member at fault, a key by its name.
    {"port_self_test_not_object", "{\"ports\": [{\"path\": \"/dev/a\",\n  \"self-test\": 14}]}",
     "2:16", "ports[0].self-test: must be an object"},
    {"port_self_test_days",
     "{\"ports\": [{\"path\": \"/dev/a\",\n  \"self-test\": {\"every-days\": 0}}]}", "2:31",
     "ports[0].self-test: every-days must be a whole number of days from 1 to 365"},
    {"port_self_test_at",
     "{\"ports\": [{\"path\": \"/dev/a\",\n  \"self-test\": {\"every-days\": 1, \"at\": "
     "\"3:30\"}}]}",
     "2:40", "at must be a local time of day \"HH:MM\""},
    {"port_self_test_kind",
     "{\"ports\": [{\"path\": \"/dev/a\",\n  \"self-test\": {\"every-days\": 1, \"kind\": "
     "\"long\"}}]}",
     "2:42", "kind must be \"quick\" or \"deep\""},
    {"port_self_test_unknown_key",
     "{\"ports\": [{\"path\": \"/dev/a\",\n  \"self-test\": {\"every-days\": 1, \"when\": "
     "\"03:30\"}}]}",
     "2:34", "unknown key \"when\""},
    {"port_self_test_without_days",
     "{\"ports\": [{\"path\": \"/dev/a\",\n  \"self-test\": {\"at\": \"03:30\"}}]}", "2:23",
     "a schedule needs every-days"},
    // Options that say how to run are no keys: a file cannot ask for help.
    {"help_all_is_no_key", "{\"help-all\": true}", "1:2", "unknown key \"help-all\""},
    {"reference_is_no_key", "{\"reference\": \"man\"}", "1:2", "unknown key \"reference\""},
    {"port_data_id_negative", "{\"ports\": [{\"path\": \"/dev/a\", \"data_id\": -1}]}", "1:42",
     "data_id"},
    {"port_data_id_exponent", "{\"ports\": [{\"path\": \"/dev/a\", \"data_id\": 1e2}]}", "1:42",
     "data_id"},
    {"port_data_id_fraction", "{\"ports\": [{\"path\": \"/dev/a\", \"data_id\": 1.0}]}", "1:42",
     "data_id"},
    // A number reaches its option as written: 1e2 is not a hundred.
    {"option_number_exponent", "{\"nut-idle-timeout\": 1e2}", "1:22", "nut-idle-timeout"},
    {"port_data_id_taken",
     "{\"ports\": [{\"path\": \"/dev/a\", \"data_id\": 5},\n {\"path\": \"/dev/b\", \"data_id\": "
     "5}]}",
     "2:32", "data id 5 is already taken"},
    // The entry without a data id takes the one after the previous entry's.
    {"port_next_data_id_taken",
     "{\"ports\": [{\"path\": \"/dev/a\", \"data_id\": 7},\n {\"path\": \"/dev/b\", \"data_id\": "
     "6},\n "
     "{\"path\": \"/dev/c\"}]}",
     "3:2", "ports[2]: data id 7 is already taken"},
    {"port_path_twice", "{\"ports\": [{\"path\": \"/dev/a\"}, {\"path\": \"/dev/a\"}]}", "1:41",
     "given twice"},
    {"settings_field_unknown",
     "{\"settings\": {\"thresholdSetting\": {\"v\": {\n   \"Field\": \"nope\", \"Threshold\": "
     "1}}}}",
     "2:13", "thresholdSetting.v.Field"},
    {"settings_level_not_integer",
     "{\"settings\": {\"thresholdSetting\": {\"v\": {\"Field\": \"q1_field0_x10\",\n   \"Level\": "
     "1.5}}}}",
     "2:13", "thresholdSetting.v.Level"},
    // The settings go to the plug-in too, which reads b_mode as text.
    {"settings_refused_by_plugin",
     "{\"interval\": 1, \"ports\": [{\"path\": \"builtin\"}],\n \"settings\": {\"appSetting\": "
     "{\"b_mode\": {}}}}",
     "2:14", "the plug-in did not take the settings"},
};

INSTANTIATE_TEST_SUITE_P(Problems, CheckConfig, ::testing::ValuesIn(kProblems),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckConfigSound, ExampleFileIsSoundAndStatusZero) {
    TempDir dir;
    WriteFile(dir / "host.json", ReadFile(JX3_E2E_EXAMPLE_CONFIG));
    Process host(HostArgs({"--check-config", "--config", dir / "host.json"}));
    EXPECT_EQ(host.Wait(kEnd), 0) << host.Err();
    EXPECT_EQ(host.OutLines(), std::vector<std::string>{dir / "host.json: sound"});
}

// A settings file the configuration names is read as at start.
TEST(CheckConfigSound, SettingsFileThatCannotBeReadIsAProblem) {
    TempDir dir;
    WriteFile(dir / "host.json", "{\"settings\": \"" + dir / "none.json" + "\"}");
    Process host(HostArgs({"--check-config", "--config", dir / "host.json"}));
    EXPECT_EQ(host.Wait(kEnd), 2);
    EXPECT_NE(host.Err().find("cannot read settings file " + dir / "none.json"), std::string::npos)
        << host.Err();
}

TEST(ConfigFile, MissingFileGivenWithConfigIsBadInput) {
    TempDir dir;
    Process host(
        HostArgs({"--config", dir / "none.json", "--db", dir / "ups.db", "--rounds", "1"}));
    EXPECT_EQ(host.Wait(kEnd), 2);
    EXPECT_NE(host.Err().find(dir / "none.json: cannot read"), std::string::npos) << host.Err();
    EXPECT_FALSE(Exists(dir / "ups.db"));
}

// The file names a port, data id, database and interval; the command line
// gives another database: the file's port and data id are polled, into the
// command line's database.
TEST(ConfigFile, FileGivesWhatTheCommandLineLeavesOut) {
    TempDir dir;
    Sim sim = StartSim({});
    WriteFile(dir / "host.json", "{\"ports\": [{\"path\": \"" + sim.port +
                                     "\", \"data_id\": 7, \"name\": \"rack-a\"}],\n"
                                     " \"interval\": 0.2, \"rounds\": 2, \"db\": \"" +
                                     dir / "file.db" + "\"}");
    Process host(HostArgs({"--config", dir / "host.json", "--db", dir / "cmd.db"}));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    EXPECT_FALSE(Exists(dir / "file.db"));
    const std::vector<HistoryRow> rows = ReadHistory(dir / "cmd.db");
    ASSERT_EQ(rows.size(), 2u);
    for (const HistoryRow& r : rows) EXPECT_EQ(r.data_id, 7u);
    EXPECT_EQ(RecordLines(host.OutLines()).size(), 2u);
}

// --port on the command line replaces the file's ports, and --data-id
// renumbers; a value of the file that the command line overrides is not
// used (here one that would be refused).
TEST(ConfigFile, CommandLinePortsAndValuesWin) {
    TempDir dir;
    Sim sim = StartSim({});
    WriteFile(dir / "host.json",
              "{\"ports\": [{\"path\": \"/nonexistent/tty\", \"data_id\": 7}],"
              " \"interval\": \"never\", \"rounds\": 2}");
    Process host(HostArgs({"--config", dir / "host.json", "--port", sim.port, "--data-id", "30",
                           "--interval", "0.2", "--db", dir / "ups.db"}));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    const std::vector<HistoryRow> rows = ReadHistory(dir / "ups.db");
    ASSERT_EQ(rows.size(), 2u);
    for (const HistoryRow& r : rows) EXPECT_EQ(r.data_id, 30u);
    EXPECT_EQ(host.Err().find("/nonexistent/tty"), std::string::npos);
}

// What start refuses, --check-config and a reload refuse too, each with the
// same place in the file: a file that is checked and reloaded fine also
// starts.
struct OneCheckCase {
    const char* name;
    const char* line;  // the file's second line
    const char* at;    // where in it the problem is placed
    const char* says;
};

void PrintTo(const OneCheckCase& c, std::ostream* os) {
    *os << c.name;
}

class OneCheck : public ::testing::TestWithParam<OneCheckCase> {
  protected:
    std::string Config(const std::string& line) const {
        return "{\"db\": \"" + dir_ / "ups.db" + "\", \"interval\": 0.2,\n" + line + "}\n";
    }
    std::string Place() const {
        const std::string line = GetParam().line;
        return dir_ / "host.json:2:" + std::to_string(line.find(GetParam().at) + 1) + ": ";
    }
    void ExpectOneError(const std::string& err) const {
        const std::vector<std::string> errors = LinesWith(err, "jx3-host: error: ");
        ASSERT_EQ(errors.size(), 1u) << err;
        EXPECT_NE(errors[0].find(Place()), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(GetParam().says), std::string::npos) << errors[0];
        EXPECT_EQ(errors[0].find(GetParam().says), errors[0].rfind(GetParam().says))
            << "said twice: " << errors[0];
    }
    TempDir dir_;
};

TEST_P(OneCheck, StartCheckAndReloadRefuseAlike) {
    const std::string file = dir_ / "host.json";
    WriteFile(file, Config(GetParam().line));
    {
        Process check(HostArgs({"--check-config", "--config", file}));
        EXPECT_EQ(check.Wait(kEnd), 2);
        // A host built without libmosquitto refuses every MQTT setting first.
        if (check.Err().find("built without MQTT") != std::string::npos)
            GTEST_SKIP() << "this jx3-host has no MQTT";
        ExpectOneError(check.Err());
    }
    {
        Process start(HostArgs({"--config", file, "--rounds", "1"}));
        EXPECT_EQ(start.Wait(kEnd), 2);
        ExpectOneError(start.Err());
        EXPECT_FALSE(Exists(dir_ / "ups.db"));
    }
    WriteFile(file, Config("\"ports\": [{\"path\": \"builtin\"}]"));
    Process host(HostArgs({"--config", file}));
    ASSERT_TRUE(host.ReadLine(kEnd)) << host.Err();
    WriteFile(file, Config(GetParam().line));
    host.Kill(SIGHUP);
    ASSERT_TRUE(host.WaitForStderr("reload failed", kEnd)) << host.Err();
    ExpectOneError(host.Err());
    // Polling goes on with what it had.
    const std::size_t before = host.OutLines().size();
    // Lines read before may come back first: the first record's line and
    // that of the round confirming it arrive together.
    while (host.OutLines().size() <= before) ASSERT_TRUE(host.ReadLine(kEnd)) << host.Err();
    host.Kill(SIGTERM);
    EXPECT_EQ(host.Wait(kEnd), 0) << host.Err();
}

const OneCheckCase kOneCheck[] = {
    {"ups_name_with_a_space", " \"ports\": [{\"path\": \"builtin\", \"name\": \"rack a\"}]",
     "\"rack a\"", "ports[0].name must be a UPS name"},
    {"charge_low_above_100", " \"settings\": {\"batteryChargeLow\": 120}", "120",
     "batteryChargeLow must be"},
    {"user_with_a_clear_password",
     " \"settings\": {\"nutUsers\": [{\"name\": \"mon\", \"password\": \"secret\", "
     "\"upses\": [\"jx3-1\"]}]}",
     "\"secret\"", "nutUsers[0].password is unknown"},
    {"password_hash_cut_short",
     " \"settings\": {\"nutUsers\": [{\"name\": \"mon\", \"passwordHash\": "
     "\"$6$saltsalt$abc\", \"upses\": [\"jx3-1\"]}]}",
     "\"$6$", "passwordHash is not a whole hash"},
    {"mqtt_url_not_mqtt", " \"mqtt\": \"http://broker.example\"",
     "\"http:", "not mqtt://HOST[:PORT]"},
    // The plug-in's own verdict, placed at the settings it was handed.
    {"settings_refused_by_plugin",
     " \"ports\": [{\"path\": \"builtin\"}], \"settings\": {\"appSetting\": {\"b_mode\": {}}}",
     "{\"appSetting", "the plug-in did not take the settings: "},
};

INSTANTIATE_TEST_SUITE_P(Cases, OneCheck, ::testing::ValuesIn(kOneCheck),
                         [](const auto& info) { return std::string(info.param.name); });

// --check-config and the start side by side on one file and command line:
// both take it (the start polls its round), or both refuse it with the very
// same line and the start writes nothing.
struct AgreeCase {
    const char* name;
    std::string line;  // the file's second line; DIR: the test's folder
    // Where in the line the problem is placed; "": the file alone; null: nowhere.
    const char* at;
    std::string says;               // what follows the place; "": both take the file
    std::vector<std::string> args;  // beside --config, for both
};

void PrintTo(const AgreeCase& c, std::ostream* os) {
    *os << c.name;
}

std::string InDir(std::string text, const std::string& dir) {
    for (std::size_t at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at))
        text.replace(at, 3, dir);
    return text;
}

class CheckAndStart : public ::testing::TestWithParam<AgreeCase> {};

TEST_P(CheckAndStart, AgreeOnEveryFile) {
    const AgreeCase& c = GetParam();
    TempDir dir;
    const std::string file = dir / "host.json";
    const std::string line = InDir(c.line, dir.path());
    WriteFile(file, "{\"db\": \"" + dir / "ups.db" + "\", \"interval\": 0.2,\n" + line + "}\n");
    std::vector<std::string> args = {"--config", file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> check_args = args;
    check_args.insert(check_args.begin(), "--check-config");
    Process check(HostArgs(check_args));
    const int check_status = check.Wait(kEnd);
    args.insert(args.end(), {"--rounds", "1", "--no-plugin-output"});
    SpawnOptions quiet;
    quiet.stdout_path = "/dev/null";
    Process start(HostArgs(args), quiet);
    const int start_status = start.Wait(kEnd);

    if (c.says.empty()) {
        EXPECT_EQ(check_status, 0) << check.Err();
        EXPECT_EQ(check.OutLines(), std::vector<std::string>{file + ": sound"});
        EXPECT_EQ(start_status, 0) << start.Err();
        EXPECT_EQ(LinesWith(start.Err(), "error"), std::vector<std::string>{}) << start.Err();
        EXPECT_FALSE(ReadHistory(dir / "ups.db").empty());
        return;
    }
    EXPECT_EQ(check_status, 2) << check.Err();
    EXPECT_EQ(start_status, 2) << start.Err();
    EXPECT_TRUE(check.OutLines().empty());
    const std::vector<std::string> checked = LinesWith(check.Err(), "jx3-host: error: ");
    const std::vector<std::string> started = LinesWith(start.Err(), "jx3-host: error: ");
    ASSERT_EQ(checked.size(), 1u) << check.Err();
    ASSERT_EQ(started.size(), 1u) << start.Err();
    EXPECT_EQ(checked[0], started[0]);
    std::string place;
    if (c.at != nullptr)
        place =
            *c.at == 0 ? file + ": " : file + ":2:" + std::to_string(line.find(c.at) + 1) + ": ";
    EXPECT_NE(checked[0].find("jx3-host: error: " + place + c.says), std::string::npos)
        << checked[0];
    EXPECT_FALSE(Exists(dir / "ups.db"));
}

// SHA-512-crypt of "pw" (cost 1000, salt "salt").
const std::string kViewer =
    R"("settings": {"nutUsers": [{"name": "viewer", "upses": ["jx3-1"], "passwordHash": )"
    R"("$6$rounds=1000$salt$d7eV9s8slZkQfSpeUNlCmopaL.Tpt4XY61764aINp2KRzpE5Z1iZ0R2WyFPpdxHBQp)"
    R"(j2PwPDM2H3NdKLRu/Ax/"}]})";
const std::string kBuiltin = R"( "ports": [{"path": "builtin"}], )";

const AgreeCase kAgree[] = {
    // No UPS is no wish for the simulator: it is always on line, and a
    // service polling it would never see an outage.
    {"no_ports",
     R"( "nut-max-clients": 8)",
     "",
     "no UPS to poll: the configuration has no \"ports\" (e.g. \"ports\": [{\"path\": "
     "\"/dev/ttyUSB0\"}]; the built-in simulator only as \"path\": \"builtin\")",
     {}},
    {"empty_ports",
     R"( "ports": [])",
     "[]",
     "no UPS to poll: \"ports\" is empty (e.g. [{\"path\": \"/dev/ttyUSB0\"}]; the built-in "
     "simulator only as \"path\": \"builtin\")",
     {}},
    {"web_beyond_loopback_without_users",
     kBuiltin + R"("http-listen": "0.0.0.0:0")",
     "\"0.0.0.0:0\"",
     "--http-listen 0.0.0.0:0 is beyond loopback: the page then asks for a user, and the "
     "settings key nutUsers lists none",
     {}},
    {"agentx_socket_too_long",
     kBuiltin + R"("snmp-agentx": "/run/)" + std::string(120, 's') + "\"",
     "\"/run/",
     "--snmp-agentx /run/" + std::string(120, 's') + ": too long for a socket path",
     {}},
    {"ups_name_for_no_polled_device",
     kBuiltin + R"("settings": {"upsNames": {"9": "rack"}})",
     "\"rack\"",
     "settings key upsNames.9 names no polled device",
     {}},
    {"nut_listen_not_an_address",
     kBuiltin + R"("nut-listen": ["localhost"])",
     "\"localhost\"",
     "--nut-listen localhost: ",
     {}},
    // The command line's, placed nowhere in the file.
    {"data_ids_past_the_last",
     R"( "nut-max-clients": 8)",
     nullptr,
     "--data-id 4294967295 leaves no data id for device 2",
     {"--port", "builtin", "--port", "builtin", "--data-id", "4294967295"}},
    {"settings_refused_by_plugin",
     kBuiltin + R"("settings": {"appSetting": {"b_mode": {}}})",
     "{\"appSetting",
     "the plug-in did not take the settings: ",
     {}},

    {"builtin_port", R"( "ports": [{"path": "builtin", "name": "bench"}])", nullptr, "", {}},
    // The command line's ports stand for the file's.
    {"command_line_port_over_a_file_without_ports",
     R"( "nut-max-clients": 8)",
     nullptr,
     "",
     {"--port", "builtin"}},
    {"web_on_loopback_without_users",
     kBuiltin + R"("http-listen": "127.0.0.1:0")",
     nullptr,
     "",
     {}},
    // Its password would cross the network in the clear.
    {"web_beyond_loopback_with_a_user_without_tls",
     kBuiltin + R"("http-listen": "0.0.0.0:0", )" + kViewer,
     "\"0.0.0.0:0\"",
     "--http-listen 0.0.0.0:0 is beyond loopback without TLS: the page's passwords would cross "
     "the network in the clear; give --http-tls-cert and --http-tls-key",
     {}},
    {"nut_tls_key_without_its_cert",
     kBuiltin + R"("nut-listen": ["127.0.0.1:0"], "nut-tls-key": "/etc/hostname")",
     "\"/etc/hostname\"",
     "--nut-tls-key needs --nut-tls-cert",
     {}},
    {"nut_tls_cert_not_a_certificate",
     kBuiltin +
         R"("nut-listen": ["127.0.0.1:0"], "nut-tls-cert": "/etc/hostname", "nut-tls-key": "/etc/hostname")",
     "\"/etc/hostname\"",
     "--nut-tls-cert: cannot use the TLS certificate /etc/hostname",
     {}},
    {"web_tls_cert_without_its_key",
     kBuiltin + R"("http-listen": "127.0.0.1:0", "http-tls-cert": "/etc/hostname")",
     "\"/etc/hostname\"",
     "--http-tls-cert needs --http-tls-key",
     {}},
    {"agentx_socket_that_fits", kBuiltin + R"("snmp-agentx": "DIR/agentx")", nullptr, "", {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CheckAndStart, ::testing::ValuesIn(kAgree),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that is no text to read (named by mistake: a FIFO no one writes,
// a folder, something huge) is refused at once, with the reason, by the
// check and the start alike; a byte order mark before the JSON is taken.
TEST(ConfigFile, OnlyARegularFileOfBoundedSizeIsRead) {
    const std::string sound = "{\"ports\": [{\"path\": \"builtin\"}], \"interval\": 0.2}\n";
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        std::string says;  // "": sound
    };
    const Case cases[] = {
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         ": not a regular file but a FIFO"},
        {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
         ": not a regular file but a directory"},
        {"huge",
         [&](const std::string& p) {
             WriteFile(p, "{\"interval\": 0.2, \"ports\": [{\"path\": \"builtin\"}]" +
                              std::string(5 * 1024 * 1024, ' ') + "}");
         },
         ": larger than 4 MiB"},
        {"byte_order_mark", [&](const std::string& p) { WriteFile(p, "\xEF\xBB\xBF" + sound); },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string file = dir / "host.json";
        c.make(file);
        Process check(HostArgs({"--check-config", "--config", file}));
        // Far above the moment it takes; a read that waited would never end.
        const int check_status = check.Wait(20);
        SpawnOptions quiet;
        quiet.stdout_path = "/dev/null";
        Process start(HostArgs({"--config", file, "--db", dir / "ups.db", "--rounds", "1",
                                "--no-plugin-output"}),
                      quiet);
        const int start_status = start.Wait(20);
        if (c.says.empty()) {
            EXPECT_EQ(check_status, 0) << check.Err();
            EXPECT_EQ(check.OutLines(), std::vector<std::string>{file + ": sound"});
            EXPECT_EQ(start_status, 0) << start.Err();
            continue;
        }
        EXPECT_EQ(check_status, 2) << check.Err();
        EXPECT_EQ(start_status, 2) << start.Err();
        EXPECT_NE(check.Err().find("jx3-host: error: " + file + c.says), std::string::npos)
            << check.Err();
        EXPECT_EQ(LinesWith(check.Err(), "error"), LinesWith(start.Err(), "error"));
        EXPECT_FALSE(Exists(dir / "ups.db"));
    }
    // A settings file is read the same way.
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "settings.json").c_str(), 0600), 0);
    WriteFile(dir / "host.json", "{\"settings\": \"" + dir / "settings.json" + "\"}");
    Process host(HostArgs({"--check-config", "--config", dir / "host.json"}));
    EXPECT_EQ(host.Wait(20), 2);
    EXPECT_NE(host.Err().find("cannot read settings file " + dir / "settings.json" +
                              ": not a regular file but a FIFO"),
              std::string::npos)
        << host.Err();
}

// A reload of a file that lost its ports is refused like its start: the
// host polls on with the UPS it has, not with the simulator.
TEST(ConfigFile, ReloadOfAFileWithoutPortsKeepsThePortsInUse) {
    TempDir dir;
    Sim sim = StartSim({});
    const std::string file = dir / "host.json";
    const std::string head = "{\"db\": \"" + dir / "ups.db" + "\", \"interval\": 0.2";
    WriteFile(file, head + ", \"ports\": [{\"path\": \"" + sim.port + "\"}]}");
    Process host(HostArgs({"--config", file}));
    ASSERT_TRUE(host.ReadLine(kEnd)) << host.Err();
    WriteFile(file, head + "}");
    host.Kill(SIGHUP);
    ASSERT_TRUE(host.WaitForStderr("reload failed", kEnd)) << host.Err();
    const std::vector<std::string> failed = LinesWith(host.Err(), "reload failed");
    ASSERT_EQ(failed.size(), 1u) << host.Err();
    EXPECT_NE(failed[0].find("reload failed, the configuration in use is kept: " + file +
                             ": no UPS to poll: the configuration has no \"ports\""),
              std::string::npos)
        << failed[0];
    const std::size_t before = host.OutLines().size();
    // The first record's line and that of the round confirming it come
    // together: lines read before may come back first.
    while (host.OutLines().size() <= before) ASSERT_TRUE(host.ReadLine(kEnd)) << host.Err();
    host.Kill(SIGTERM);
    EXPECT_EQ(host.Wait(kEnd), 0) << host.Err();
    EXPECT_EQ(host.Err().find("polling the built-in UPS simulator"), std::string::npos)
        << host.Err();
}

std::string ThresholdConfig(const std::string& port, const std::string& db, double threshold) {
    return "{\"ports\": [{\"path\": \"" + port + "\"}], \"interval\": 0.2, \"db\": \"" + db +
           "\",\n \"settings\": {\"thresholdSetting\": {\"input_voltage\": {\"Field\": "
           "\"q1_field0_x10\", \"Threshold\": " +
           std::to_string(threshold) + "}}}}";
}

// SIGHUP: a bad file is logged and polling goes on as before; a good one
// with a lower threshold raises the alarm from the next record on, and a
// changed database is named as needing a restart.
TEST(ConfigFile, SighupReadsTheFileAgain) {
    TempDir dir;
    WriteFile(dir / "fixed.json", FixedScenario("221.3"));
    Sim fixed = StartSim({"--scenario", dir / "fixed.json"});
    WriteFile(dir / "host.json", ThresholdConfig(fixed.port, dir / "ups.db", 300));
    Process host(HostArgs({"--config", dir / "host.json"}));
    ASSERT_TRUE(host.ReadLine(kEnd));  // a record: polling

    WriteFile(dir / "host.json", "{\"interval\": 0.2,\n \"bogus\": 1}");
    host.Kill(SIGHUP);
    ASSERT_TRUE(host.WaitForStderr("reload failed", kEnd)) << host.Err();
    EXPECT_NE(host.Err().find("host.json:2:2: unknown key \"bogus\""), std::string::npos);
    const std::size_t before = host.OutLines().size();
    while (host.OutLines().size() < before + 2) ASSERT_TRUE(host.ReadLine(kEnd)) << host.Err();
    EXPECT_TRUE(AlarmLines(host.OutLines()).empty());

    WriteFile(dir / "host.json", ThresholdConfig(fixed.port, dir / "other.db", 200));
    host.Kill(SIGHUP);
    ASSERT_TRUE(host.WaitForStderr("reloaded", kEnd)) << host.Err();
    EXPECT_NE(host.Err().find("taking effect at the next restart: db"), std::string::npos)
        << host.Err();
    std::optional<std::string> line;
    while ((line = host.ReadLine(kEnd)) && !IsAlarmLine(*line)) {
    }
    ASSERT_TRUE(line) << host.Err();
    const Json::Value alarm = ParseJson(*line)["alarm"];
    EXPECT_EQ(alarm["state"].asString(), "raised");
    EXPECT_EQ(alarm["threshold"].asDouble(), 200);

    host.Kill(SIGTERM);
    EXPECT_EQ(host.Wait(kEnd), 0) << host.Err();
    EXPECT_FALSE(Exists(dir / "other.db"));
    EXPECT_EQ(ReadAlarms(dir / "ups.db").size(), 1u);
}

}  // namespace
}  // namespace e2e
