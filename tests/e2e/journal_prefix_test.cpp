// Log lines for the journal: with JOURNAL_STREAM naming standard error,
// each host line starts with its syslog priority ("<4>" for an alarm,
// "<3>" for an error, "<6>" otherwise); when it names something else (the
// stream was redirected) or is unset, no line has one.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

constexpr double kEnd = 60.0;

// Runs the host through sh, which sets JOURNAL_STREAM to the device and
// inode of its standard error (the pipe the test reads), of its standard
// output (/proc/self/fd/3) or of another file.
Process HostWithJournal(const std::string& names, std::vector<std::string> args) {
    // Standard output is 3 meanwhile, since stat's is the substitution's.
    std::string command = "exec 3>&1; JOURNAL_STREAM=$(stat -L -c %d:%i " + names +
                          ") && export JOURNAL_STREAM && exec 3>&- && exec";
    for (const std::string& a : HostArgs(std::move(args))) command += " '" + a + "'";
    return Process({"/bin/sh", "-c", command});
}

std::string WithPriority(const std::string& err, const std::string& text) {
    for (const std::string& line : LinesWith(err, text))
        if (line.size() > 3 && line[0] == '<' && line[2] == '>') return line.substr(0, 3);
    return "";
}

TEST(JournalPrefix, LevelsWhenStderrIsTheJournal) {
    TempDir dir;
    WriteFile(dir / "fixed.json", FixedScenario("221.3"));
    WriteFile(dir / "settings.json",
              R"({"thresholdSetting": {"v": {"Field": "q1_field0_x10", "Threshold": 200}}})");
    Sim sim = StartSim({"--scenario", dir / "fixed.json"});
    Process host = HostWithJournal("/proc/self/fd/2",
                                   {"--port", sim.port, "--settings", dir / "settings.json", "--db",
                                    dir / "ups.db", "--rounds", "1", "--interval", "0.2"});
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    EXPECT_EQ(WithPriority(host.Err(), ": alarm raised: v: input.voltage 221.3 V above 200 V"),
              "<4>")
        << host.Err();
    EXPECT_EQ(WithPriority(host.Err(), ": port open"), "<6>") << host.Err();
    // Every line of the host's own carries one, and no time stamp of its
    // own: the journal keeps the time.
    for (const std::string& line : LinesWith(host.Err(), "jx3-host: "))
        EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line.compare(3, 10, "jx3-host: ") == 0)
            << line;

    Process bad = HostWithJournal("/proc/self/fd/2", {"--interval", "0", "--db", dir / "x.db"});
    EXPECT_EQ(bad.Wait(kEnd), 2);
    EXPECT_EQ(bad.Err().rfind("<3>jx3-host: error: ", 0), 0u) << bad.Err();
}

// Records go to the database; a standard output that is the journal gets
// none of their JSON lines.
TEST(JournalPrefix, NoJsonLinesWhenStdoutIsTheJournal) {
    TempDir dir;
    Process host = HostWithJournal("/proc/self/fd/3", {"--no-config", "--db", dir / "ups.db",
                                                       "--rounds", "2", "--interval", "0.2"});
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    EXPECT_TRUE(host.OutLines().empty());
    EXPECT_NE(host.Err().find("standard output is the journal"), std::string::npos) << host.Err();
    EXPECT_EQ(ReadHistory(dir / "ups.db").size(), 2u);
}

TEST(JournalPrefix, NoneWhenStderrIsNotTheJournal) {
    TempDir dir;
    WriteFile(dir / "other", "");
    Process host = HostWithJournal(dir / "other",
                                   {"--db", dir / "ups.db", "--rounds", "1", "--interval", "0.2"});
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    ASSERT_FALSE(LinesWith(host.Err(), "jx3-host: ").empty());
    for (const std::string& line : LinesWith(host.Err(), "jx3-host: "))
        EXPECT_NE(line[0], '<') << line;
}

}  // namespace
}  // namespace e2e
