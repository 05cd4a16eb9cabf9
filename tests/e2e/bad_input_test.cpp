// Bad input: one line on standard error, status 2, and nothing written: no
// database file, no record line, every file in the folder as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/e2e/e2e_support.h"
#include "tls/tests/test_pki.h"

namespace e2e {
namespace {

// Runs the host program as a child process with one thing wrong at a time and checks how it
// refuses. A table holds the cases: each builds its arguments and files in a fresh temporary
// folder, and one parameterized test runs them all. That test records the folder after the case
// has prepared it and before the host starts, so a difference found afterwards is the host's
// doing. Two tests stand outside the table: the help text, which must succeed, and a database
// whose permissions forbid reading.
constexpr double kEnd = 30.0;

// One row of the table. The arguments are a function and not a list because paths depend on the
// temporary folder, which exists only once the test body runs.
struct BadCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    // Prepares the folder and gives the arguments after the program's path.
    std::function<std::vector<std::string>(const TempDir&)> args;
    // Matched as a case-sensitive substring. Every case ends with status 2, so this text alone
    // shows that the host refused for the intended reason and not for another.
    const char* says;  // part of the error line
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class BadInput : public ::testing::TestWithParam<BadCase> {};

// The order matters: fill the folder, record it, run the host, compare. Files a case writes in its
// args function are thereby part of the state before.
TEST_P(BadInput, OneLineErrorStatus2NothingWritten) {
    const BadCase& c = GetParam();
    TempDir dir;
    // Written for every case, before args is called, so a case can name it as a plug-in or a
    // database without creating it.
    WriteFile(dir / "not-a-db", "plain text, no database\n");
    std::vector<std::string> argv = c.args(dir);
    // The program's path goes in last, so the positions that cases overwrite, such as a[1] and
    // a[3], count from the first argument after it.
    argv.insert(argv.begin(), HostPath());
    const auto names = ListDir(dir.path());
    const auto before = Snapshot(dir.path());

    Process host(argv);
    EXPECT_EQ(host.Wait(kEnd), 2);
    EXPECT_TRUE(host.OutLines().empty());
    const std::string& err = host.Err();
    // Must stop the test here: for empty text, size() - 1 wraps around to npos, which is also what
    // find returns, and the one-line check below would pass.
    ASSERT_FALSE(err.empty());
    // The first newline has to be the last character. "a\n" gives 1 == 1; "a\nb\n" gives 1 against
    // 3; text without a final newline gives npos and fails too.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // exactly one line
    // rfind with position 0 tries only the start of the text, so this is a prefix test.
    EXPECT_EQ(err.rfind("jx3-host: error: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    const auto after = Snapshot(dir.path());
    EXPECT_EQ(ListDir(dir.path()), names) << "something was created or removed";
    // Fatal because the loop indexes both lists with the same i, and a shorter list before would
    // be read past its end.
    ASSERT_EQ(after.size(), before.size()) << "a file was created or removed";
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].first, before[i].first);
        // Compared inside EXPECT_TRUE so that a failure names the file and does not print both
        // values.
        EXPECT_TRUE(after[i].second == before[i].second) << after[i].first << " was changed";
    }
}

// Arguments of a polling run that is sound except for what the caller adds or replaces. The layout
// is relied on: a[1] is the plug-in's path and a[3] the database's. host.db does not exist
// beforehand, so creating it would show in the folder's listing, and one round bounds the run if
// the host accepts the input after all.
std::vector<std::string> Poll(const TempDir& dir, std::vector<std::string> more) {
    std::vector<std::string> a = {"--plugin",      PluginPath(), "--db",
                                  dir / "host.db", "--rounds",   "1"};
    // Appended at the end so that the positions above stay put. An option already given, such as
    // --rounds, then appears twice, with the bad value second.
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// The value is pasted in as raw JSON, so the caller picks its type as well: 101 gives a number,
// "\"20\"" gives a string.
std::vector<std::string> ChargeLow(const TempDir& dir, const std::string& value) {
    WriteFile(dir / "s.json", "{\"batteryChargeLow\": " + value + "}");
    return Poll(dir, {"--settings", dir / "s.json"});
}

INSTANTIATE_TEST_SUITE_P(
    Host, BadInput,
    ::testing::Values(
        BadCase{"UnknownOption", [](const TempDir& d) { return Poll(d, {"--bogus"}); }, "--bogus"},
        BadCase{"IntervalOutOfRange",
                [](const TempDir& d) {
                    return Poll(d, {"--interval", "0"});
                },
                "--interval"},
        // Numbers on the command line are plain decimal and in range.
        BadCase{"IntervalNan",
                [](const TempDir& d) {
                    return Poll(d, {"--interval", "nan"});
                },
                "--interval"},
        BadCase{"IntervalInfinite",
                [](const TempDir& d) {
                    return Poll(d, {"--interval", "inf"});
                },
                "--interval"},
        BadCase{"IntervalExponent",
                [](const TempDir& d) {
                    return Poll(d, {"--interval", "1e-1"});
                },
                "--interval"},
        BadCase{"RoundTimeoutNan",
                [](const TempDir& d) {
                    return Poll(d, {"--round-timeout", "nan"});
                },
                "--round-timeout"},
        BadCase{"RoundsNegative",
                [](const TempDir& d) {
                    return Poll(d, {"--rounds", "-1"});
                },
                "--rounds"},
        BadCase{"RoundsPast64Bits",
                [](const TempDir& d) {
                    return Poll(d, {"--rounds", "18446744073709551616"});
                },
                "--rounds"},
        BadCase{"DataIdLeadingZero",
                [](const TempDir& d) {
                    return Poll(d, {"--data-id", "010"});
                },
                "--data-id"},
        BadCase{"DataIdHex",
                [](const TempDir& d) {
                    return Poll(d, {"--data-id", "0x10"});
                },
                "--data-id"},
        BadCase{"DataIdPast32Bits",
                [](const TempDir& d) {
                    return Poll(d, {"--data-id", "4294967296"});
                },
                "--data-id"},
        // The exports' and the subcommands' numbers follow the same grammar.
        BadCase{"MqttInflightLeadingZero",
                [](const TempDir& d) {
                    return Poll(d, {"--mqtt-inflight", "010"});
                },
                "--mqtt-inflight"},
        BadCase{"NutIdleTimeoutExponent",
                [](const TempDir& d) {
                    return Poll(d, {"--nut-idle-timeout", "1e2"});
                },
                "--nut-idle-timeout"},
        BadCase{"MetricsPortLeadingZero",
                [](const TempDir& d) {
                    return Poll(d, {"--metrics-listen", "127.0.0.1:080"});
                },
                "--metrics-listen"},
        BadCase{"StatusIntervalExponent",
                [](const TempDir& d) {
                    return std::vector<std::string>{"status", "--db", d / "none.db", "--interval",
                                                    "1e2"};
                },
                "--interval"},
        // The exports start in their order, the listeners before the
        // database is opened: the first that cannot start is the error.
        // 192.0.2.1 (documentation's) is no address of this machine.
        BadCase{
            "MetricsStartBeforeNut",
            [](const TempDir& d) {
                return Poll(d, {"--nut-listen", "192.0.2.1:0", "--metrics-listen", "192.0.2.1:0"});
            },
            "cannot listen for metrics on 192.0.2.1:0"},
        // The page has its user (SHA-512-crypt of "pw") and its
        // certificate: only listening fails.
        BadCase{"NutStartsBeforeTheWebPage",
                [](const TempDir& d) {
                    const tls_test::Pki pki = tls_test::MakePki(d.path());
                    WriteFile(
                        d / "users.json",
                        R"({"nutUsers": [{"name": "viewer", "upses": ["jx3-1"],)"
                        R"( "passwordHash": "$6$rounds=1000$salt$d7eV9s8slZkQfSpeUNlCmopa)"
                        R"(L.Tpt4XY61764aINp2KRzpE5Z1iZ0R2WyFPpdxHBQpj2PwPDM2H3NdKLRu/Ax/"}]})");
                    return Poll(d, {"--http-listen", "192.0.2.1:0", "--nut-listen", "192.0.2.1:0",
                                    "--settings", d / "users.json", "--http-tls-cert",
                                    pki.server_cert, "--http-tls-key", pki.server_key});
                },
                "cannot listen on 192.0.2.1"},
        BadCase{"ListenersBeforeTheDatabase",
                [](const TempDir& d) {
                    return std::vector<std::string>{"--plugin",      PluginPath(),
                                                    "--db",          d / "no-folder/host.db",
                                                    "--http-listen", "192.0.2.1:0"};
                },
                "--http-listen 192.0.2.1:0 is beyond loopback"},
        BadCase{
            "HistoryLastZero",
            [](const TempDir& d) {
                return std::vector<std::string>{"history", "--db", d / "none.db", "--last", "0"};
            },
            "--last"},
        BadCase{"HistoryDataIdSigned",
                [](const TempDir& d) {
                    return std::vector<std::string>{"history", "--db", d / "none.db", "--data-id",
                                                    "+1"};
                },
                "--data-id"},
        // Two devices on one line would take each other's answers.
        BadCase{"PortTwice",
                [](const TempDir& d) {
                    return Poll(d, {"--port", d / "ttyUSB0", "--port", d / "ttyUSB0"});
                },
                "same port"},
        BadCase{"PortTwiceThroughALink",
                [](const TempDir& d) {
                    WriteFile(d / "tty", "");
                    if (::symlink((d / "tty").c_str(), (d / "tty-link").c_str()) != 0)
                        throw std::runtime_error("symlink");
                    return Poll(d, {"--port", d / "tty", "--port", d / "tty-link"});
                },
                "same port"},
        BadCase{"SettingsMissing",
                [](const TempDir& d) {
                    return Poll(d, {"--settings", d / "none.json"});
                },
                "cannot read settings file"},
        BadCase{"SettingsNotJson",
                [](const TempDir& d) {
                    WriteFile(d / "s.json", "{\"thresholdSetting\": ");
                    return Poll(d, {"--settings", d / "s.json"});
                },
                "is not JSON"},
        BadCase{"SettingsNotAnObject",
                [](const TempDir& d) {
                    WriteFile(d / "s.json", "[1, 2]");
                    return Poll(d, {"--settings", d / "s.json"});
                },
                "not a JSON object"},
        BadCase{"SettingsFieldUnknown",
                [](const TempDir& d) {
                    WriteFile(
                        d / "s.json",
                        R"({"thresholdSetting": {"x": {"Field": "no_such", "Threshold": 1}}})");
                    return Poll(d, {"--settings", d / "s.json"});
                },
                "thresholdSetting.x.Field"},
        BadCase{"SettingsFieldNotNumeric",
                [](const TempDir& d) {
                    WriteFile(d / "s.json",
                              R"({"thresholdSetting": {"x": {"Field": "rt_field0_text"}}})");
                    return Poll(d, {"--settings", d / "s.json"});
                },
                "not a numeric field"},
        BadCase{"SettingsDirectionWrong",
                [](const TempDir& d) {
                    WriteFile(d / "s.json",
                              R"({"thresholdSetting": {"x": {"Field": "q1_field0_x10",
                                  "Threshold": 1, "Direction": "up"}}})");
                    return Poll(d, {"--settings", d / "s.json"});
                },
                "Direction"},
        // Beyond a float, a threshold would be an infinity.
        BadCase{"SettingsThresholdPastAFloat",
                [](const TempDir& d) {
                    WriteFile(d / "s.json", R"({"thresholdSetting": {"x": {"Field": "q1_field0_x10",
                                  "Threshold": 1e39}}})");
                    return Poll(d, {"--settings", d / "s.json"});
                },
                "thresholdSetting.x.Threshold"},
        BadCase{"SettingsThresholdBelowAFloat",
                [](const TempDir& d) {
                    WriteFile(d / "s.json", R"({"thresholdSetting": {"x": {"Field": "q1_field0_x10",
                                  "Threshold": -1e39}}})");
                    return Poll(d, {"--settings", d / "s.json"});
                },
                "thresholdSetting.x.Threshold"},
        BadCase{"SettingsKeyNotUtf8",
                [](const TempDir& d) {
                    WriteFile(d / "s.json",
                              "{\"thresholdSetting\": {\"in\xff\xfe\": {\"Field\": "
                              "\"q1_field0_x10\", \"Threshold\": 1}}}");
                    return Poll(d, {"--settings", d / "s.json"});
                },
                "in\\xff\\xfe\" is not UTF-8"},
        BadCase{"SettingsKeyOverlongUtf8",
                [](const TempDir& d) {
                    WriteFile(d / "s.json",
                              "{\"thresholdSetting\": {\"\xc0\xaf\": {\"Field\": "
                              "\"q1_field0_x10\", \"Threshold\": 1}}}");
                    return Poll(d, {"--settings", d / "s.json"});
                },
                "is not UTF-8"},
        // JsonCpp cannot turn an array into text for the plug-in's b_mode.
        BadCase{"SettingsThePluginCannotRead",
                [](const TempDir& d) {
                    WriteFile(d / "s.json", R"({"appSetting": {"b_mode": [3]}})");
                    return Poll(d, {"--settings", d / "s.json"});
                },
                "did not take the settings"},
        BadCase{"PluginMissing",
                [](const TempDir& d) {
                    auto a = Poll(d, {});
                    a[1] = d / "none.so";
                    return a;
                },
                "cannot load plug-in"},
        BadCase{"PluginNotALibrary",
                [](const TempDir& d) {
                    auto a = Poll(d, {});
                    a[1] = d / "not-a-db";
                    return a;
                },
                "cannot load plug-in"},
        BadCase{"PluginWithoutEntry",
                [](const TempDir& d) {
                    auto a = Poll(d, {});
                    a[1] = NoEntryPluginPath();
                    return a;
                },
                "has no get_providers"},
        // Whatever a plug-in throws at its boundary is caught.
        BadCase{"PluginGetProvidersThrowsAnInt",
                [](const TempDir& d) {
                    auto a = Poll(d, {});
                    a[1] = ThrowInGetProvidersPluginPath();
                    return a;
                },
                "get_providers"},
        BadCase{"PluginCreateThrowsAStruct",
                [](const TempDir& d) {
                    auto a = Poll(d, {});
                    a[1] = ThrowInCreatePluginPath();
                    return a;
                },
                "create a device"},
        BadCase{"DatabaseFolderMissing",
                [](const TempDir& d) {
                    auto a = Poll(d, {});
                    a[3] = d / "no/such/folder/host.db";
                    return a;
                },
                "cannot open database"},
        BadCase{"DatabaseIsAFolder",
                [](const TempDir& d) {
                    auto a = Poll(d, {});
                    a[3] = d.path();
                    return a;
                },
                "database"},
        BadCase{"DatabaseNotADatabase",
                [](const TempDir& d) {
                    auto a = Poll(d, {});
                    a[3] = d / "not-a-db";
                    return a;
                },
                "not a database"},
        // Another program's database is left exactly as it was: not switched
        // to WAL, no table or index added.
        BadCase{"DatabaseOfAnotherProgram",
                [](const TempDir& d) {
                    ExecSql(d / "other.db",
                            "CREATE TABLE readings(t TEXT, v REAL);"
                            "INSERT INTO readings VALUES('now', 1.5)");
                    auto a = Poll(d, {});
                    a[3] = d / "other.db";
                    return a;
                },
                "table \"readings\""},
        BadCase{"DatabaseWithATableOfOtherColumns",
                [](const TempDir& d) {
                    ExecSql(d / "other.db",
                            "CREATE TABLE history(seq INTEGER PRIMARY KEY, v REAL)");
                    auto a = Poll(d, {});
                    a[3] = d / "other.db";
                    return a;
                },
                "other columns"},
        BadCase{"HistoryDatabaseMissing",
                [](const TempDir& d) {
                    return std::vector<std::string>{"history", "--db", d / "none.db"};
                },
                "cannot open database"},
        BadCase{
            "HistoryUnknownOption",
            [](const TempDir& d) {
                return std::vector<std::string>{"history", "--db", d / "none.db", "--port", "x"};
            },
            "--port"},
        BadCase{"SettingsFieldNeitherNameNorMember",
                [](const TempDir& d) {
                    WriteFile(d / "s.json",
                              R"({"thresholdSetting": {"x": {"Field": "input.volts"}}})");
                    return Poll(d, {"--settings", d / "s.json"});
                },
                "\"input.volts\" is not a numeric field"},
        // battery.charge.low: a whole percentage, 0 to 100.
        BadCase{"ChargeLowAbove100", [](const TempDir& d) { return ChargeLow(d, "101"); },
                "batteryChargeLow"},
        BadCase{"ChargeLowNegative", [](const TempDir& d) { return ChargeLow(d, "-1"); },
                "batteryChargeLow"},
        BadCase{"ChargeLowFraction", [](const TempDir& d) { return ChargeLow(d, "20.5"); },
                "batteryChargeLow"},
        BadCase{"ChargeLowText", [](const TempDir& d) { return ChargeLow(d, "\"20\""); },
                "batteryChargeLow"},
        BadCase{"HistoryChargeLowBad",
                [](const TempDir& d) {
                    WriteFile(d / "s.json", R"({"batteryChargeLow": 200})");
                    return std::vector<std::string>{"history", "--db", d / "not-a-db", "--settings",
                                                    d / "s.json"};
                },
                "batteryChargeLow"},
        BadCase{"HistorySinceNotATime",
                [](const TempDir& d) {
                    return std::vector<std::string>{"history", "--db", d / "not-a-db", "--since",
                                                    "2026-02-30 10:00:00"};
                },
                "--since 2026-02-30 10:00:00"},
        BadCase{"HistorySinceLeadingZero",
                [](const TempDir& d) {
                    return std::vector<std::string>{"history", "--db", d / "not-a-db", "--since",
                                                    "0100"};
                },
                "--since 0100"},
        BadCase{"HistoryUntilNotATime",
                [](const TempDir& d) {
                    return std::vector<std::string>{"history", "--db", d / "not-a-db", "--until",
                                                    "yesterday"};
                },
                "--until yesterday"},
        BadCase{"HistoryFormatUnknown",
                [](const TempDir& d) {
                    return std::vector<std::string>{"history", "--db", d / "not-a-db", "--format",
                                                    "xml"};
                },
                "--format"},
        BadCase{"StatusDatabaseMissing",
                [](const TempDir& d) {
                    return std::vector<std::string>{"status", "--db", d / "none.db"};
                },
                "cannot open database"},
        BadCase{"StatusNotADatabase",
                [](const TempDir& d) {
                    return std::vector<std::string>{"status", "--db", d / "not-a-db"};
                },
                "not a database"}),
    [](const ::testing::TestParamInfo<BadCase>& p) { return p.param.name; });

// Help is the opposite of bad input: status 0, and the text on standard output and not on standard
// error.
TEST(Usage, HelpPrintsUsageAndSucceeds) {
    Process host({HostPath(), "--help"});
    EXPECT_EQ(host.Wait(kEnd), 0);
    std::string out;
    for (const std::string& l : host.OutLines()) out += l + "\n";
    for (const char* option :
         {"--port", "--plugin", "--data-id", "--settings", "--db", "--interval", "--round-timeout",
          "--rounds", "--plugin-output", "--no-config", "--version", "history", "status"})
        EXPECT_NE(out.find(option), std::string::npos) << option << " missing from:\n" << out;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A database the user may not read says so, for polling and for both
// reading commands. Root reads everything: as root the commands run as
// nobody.
TEST(UnreadableDatabase, SaysPermissionDenied) {
    TempDir dir;
    ExecSql(dir / "ups.db", "CREATE TABLE t (x)");
    ASSERT_EQ(::chmod((dir / "ups.db").c_str(), 0), 0);
    std::vector<std::string> as_user;
    std::string host = HostPath();
    std::string plugin = PluginPath();
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        // The build may sit where nobody cannot go (a checkout in /root):
        // the programs are copied beside the database.
        host = dir / "jx3-host";
        plugin = dir / "jx3_50m.so";
        WriteFile(host, ReadFile(HostPath()));
        WriteFile(plugin, ReadFile(PluginPath()));
        ASSERT_EQ(::chmod(host.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(plugin.c_str(), 0755), 0);
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--no-config", "--rounds", "1", "--db", dir / "ups.db"},
          {"status", "--no-config", "--db", dir / "ups.db"},
          {"history", "--no-config", "--db", dir / "ups.db"}}) {
        std::vector<std::string> argv = as_user;
        argv.push_back(host);
        if (args.front() == "--no-config") {
            argv.push_back("--plugin");
            argv.push_back(plugin);
        }
        argv.insert(argv.end(), args.begin(), args.end());
        Process host(argv);
        EXPECT_EQ(host.Wait(kEnd), 2) << host.Err();
        EXPECT_NE(host.Err().find("cannot open database " + dir / "ups.db" + ": permission denied"),
                  std::string::npos)
            << host.Err();
    }
}

}  // namespace
}  // namespace e2e
