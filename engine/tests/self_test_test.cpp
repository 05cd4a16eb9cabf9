// The self-test's rules: what a test's commands and records make of its
// result, when a schedule is due in local time, what the book sends and
// skips, and what the file keeps across a restart.
#include "engine/self_test.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/time_text.h"

namespace jx3engine {
namespace {

// Local times in a zone with summer time, whatever the machine's.
class InBerlin : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        had_ = tz != nullptr;
        if (had_) old_ = tz;
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
    void TearDown() override {
        if (had_) {
            ::setenv("TZ", old_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    static std::time_t At(const char* local) { return *jx3common::LocalSecondsOf(local); }
    static std::string Text(std::time_t t) { return jx3common::LocalTimeTextOf(t); }

  private:
    bool had_ = false;
    std::string old_;
};

jx3model::Snapshot WithBatteryVoltage(std::optional<double> volts) {
    jx3model::Snapshot s;
    for (std::size_t k = 0; k < jx3model::kReadingCount; ++k) {
        s.readings[k].row = &jx3model::kReadings[k];
        if (std::strcmp(jx3model::kReadings[k].name, "battery.voltage") == 0 && volts) {
            s.readings[k].present = true;
            s.readings[k].value = *volts;
        }
    }
    return s;
}

StatusBits Bits(const std::string& text) {
    StatusBits b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = text[i] == '1';
    return b;
}

// One thing the tracker hears: a command's outcome, or a record's bits
// (utility fail, battery low, bypass, UPS failed, standby, test, shutdown,
// beeper) and battery.voltage.
struct Step {
    enum Kind { Command, Record } kind;
    std::string command;  // Command: its name
    CommandOutcome outcome = CommandOutcome::Taken;
    std::string bits;  // Record
    std::optional<double> volts;
    uint64_t id = 1;
    std::time_t at = 0;
};

Step Cmd(const std::string& name, CommandOutcome o, std::time_t at, uint64_t id = 1) {
    Step s{Step::Command, name, o, "", std::nullopt, id, at};
    return s;
}
Step Rec(const std::string& bits, std::optional<double> volts, std::time_t at) {
    Step s{Step::Record, "", CommandOutcome::Taken, bits, volts, 0, at};
    return s;
}

void Feed(SelfTestTracker& t, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        if (s.kind == Step::Command) {
            CommandEvent e;
            e.id = s.id;
            e.request.command = s.command;
            e.request.who = "admin";
            e.request.where = "UPS network client 127.0.0.1";
            e.outcome = s.outcome;
            e.detail = s.outcome == CommandOutcome::RefusedByUps ? "\"(NAK\"" : "";
            e.at = s.at;
            t.OnCommand(e);
        } else {
            t.OnRecord(Bits(s.bits), WithBatteryVoltage(s.volts), s.at);
        }
    }
}

constexpr const char* kQuick = "test.battery.start.quick";
constexpr const char* kDeep = "test.battery.start.deep";
constexpr const char* kStop = "test.battery.stop";
constexpr const char* kLine = "00000001";
constexpr const char* kTest = "00000101";

TEST(SelfTestTracker, ResultsFromTheCommandsAndTheBitsDuringTheTest) {
    using O = CommandOutcome;
    const struct {
        const char* what;
        std::vector<Step> steps;
        SelfTestResult result;
        const char* detail;  // a part of it; "" must be empty
        std::time_t started;
        std::time_t ended;
        const char* command;
    } cases[] = {
        {"a quick test whose voltage sags 8 %",
         {Rec(kLine, 217.9, 90), Cmd(kQuick, O::Taken, 100), Rec(kTest, 200.5, 101),
          Cmd(kQuick, O::Confirmed, 101), Rec(kTest, 200.4, 102), Rec(kLine, 217.0, 111)},
         SelfTestResult::Passed,
         "",
         100,
         111,
         kQuick},
        {"the battery low bit in a quick test",
         {Rec(kLine, 217.9, 90), Cmd(kQuick, O::Taken, 100), Rec("01000101", 200.5, 101),
          Rec(kLine, 217.0, 111)},
         SelfTestResult::Warning,
         "the battery went low during the test",
         100,
         111,
         kQuick},
        {"the voltage falls by a quarter in a quick test",
         {Rec(kLine, 217.9, 90), Cmd(kQuick, O::Taken, 100), Rec(kTest, 163.4, 101),
          Rec(kLine, 217.0, 111)},
         SelfTestResult::Warning,
         "battery.voltage fell to 163.4 V from 217.9 V",
         100,
         111,
         kQuick},
        {"a deep test runs the battery low and its voltage down: its course",
         {Rec(kLine, 217.9, 90), Cmd(kDeep, O::Taken, 100), Rec(kTest, 200.0, 120),
          Rec("01000101", 160.0, 160), Rec(kLine, 190.0, 170)},
         SelfTestResult::Passed,
         "",
         100,
         170,
         kDeep},
        {"the UPS failed bit during the test",
         {Cmd(kQuick, O::Taken, 100), Rec(kTest, 200.5, 101), Rec("00010101", 200.5, 102),
          Rec(kLine, 217.0, 111)},
         SelfTestResult::Error,
         "UPS failed bit",
         100,
         111,
         kQuick},
        {"the UPS failed bit in a deep test",
         {Cmd(kDeep, O::Taken, 100), Rec("00010101", 200.5, 102), Rec("00010001", 217.0, 111)},
         SelfTestResult::Error,
         "UPS failed bit",
         100,
         111,
         kDeep},
        {"stopped by a client",
         {Cmd(kQuick, O::Taken, 100), Rec(kTest, 200.5, 101), Cmd(kStop, O::Taken, 103, 2),
          Rec(kLine, 217.0, 104), Cmd(kStop, O::Confirmed, 104, 2)},
         SelfTestResult::Aborted,
         "stopped by test.battery.stop from admin at UPS network client 127.0.0.1",
         100,
         104,
         kQuick},
        {"stopped, the confirmation before the record",
         {Cmd(kQuick, O::Taken, 100), Rec(kTest, 200.5, 101), Cmd(kStop, O::Taken, 103, 2),
          Cmd(kStop, O::Confirmed, 104, 2), Rec(kLine, 217.0, 105)},
         SelfTestResult::Aborted,
         "stopped by test.battery.stop",
         100,
         104,
         kQuick},
        {"a stop the UPS does not carry out leaves the test to its own end",
         {Cmd(kQuick, O::Taken, 100), Rec(kTest, 200.5, 101), Cmd(kStop, O::Taken, 102, 2),
          Rec(kTest, 200.5, 103), Cmd(kStop, O::NotConfirmed, 105, 2), Rec(kLine, 217.0, 110)},
         SelfTestResult::Passed,
         "",
         100,
         110,
         kQuick},
        {"the utility fails during the test",
         {Cmd(kQuick, O::Taken, 100), Rec(kTest, 200.5, 101), Rec("10000001", 200.5, 102)},
         SelfTestResult::Aborted,
         "the utility failed during the test",
         100,
         102,
         kQuick},
        {"taken, but the test bit never came up",
         {Cmd(kQuick, O::Taken, 100), Rec(kLine, 217.0, 101), Rec(kLine, 217.0, 102),
          Cmd(kQuick, O::NotConfirmed, 103)},
         SelfTestResult::Error,
         "did not come up",
         100,
         103,
         kQuick},
        {"refused by the UPS: no test began, the last one's result stays",
         {Cmd(kQuick, O::Taken, 100), Rec(kTest, 200.5, 101), Rec(kLine, 217.0, 111),
          Cmd(kQuick, O::RefusedByUps, 200, 2)},
         SelfTestResult::Passed,
         "",
         100,
         111,
         kQuick},
        {"never sent: nothing happened to the UPS",
         {Cmd(kQuick, O::Dropped, 100)},
         SelfTestResult::NoTest,
         "",
         0,
         0,
         ""},
        {"begun at the front panel",
         {Rec(kLine, 217.9, 90), Rec(kTest, 200.5, 100), Rec(kLine, 217.0, 110)},
         SelfTestResult::Passed,
         "",
         100,
         110,
         ""},
        {"a second start while one runs leaves the one running",
         {Cmd(kQuick, O::Taken, 100, 1), Rec(kTest, 200.5, 101),
          Cmd(kDeep, O::RefusedByUps, 102, 2), Cmd(kDeep, O::Taken, 103, 3),
          Cmd(kDeep, O::NotConfirmed, 104, 3)},
         SelfTestResult::InProgress,
         "",
         100,
         0,
         kQuick},
        {"a stop with no test running changes nothing",
         {Cmd(kStop, O::Taken, 100, 2), Cmd(kStop, O::Confirmed, 101, 2)},
         SelfTestResult::NoTest,
         "",
         0,
         0,
         ""},
        {"a test still running",
         {Cmd(kQuick, O::Taken, 100), Rec(kTest, 200.5, 101)},
         SelfTestResult::InProgress,
         "",
         100,
         0,
         kQuick},
    };
    for (const auto& c : cases) {
        SelfTestTracker t;
        Feed(t, c.steps);
        const SelfTestStatus& s = t.status();
        EXPECT_EQ(s.result, c.result)
            << c.what << ": " << SelfTestResultText(s.result) << ", " << s.detail;
        if (*c.detail == '\0') {
            EXPECT_EQ(s.detail, "") << c.what;
        } else {
            EXPECT_NE(s.detail.find(c.detail), std::string::npos) << c.what << ": " << s.detail;
        }
        EXPECT_EQ(s.started, c.started) << c.what;
        EXPECT_EQ(s.ended, c.ended) << c.what;
        EXPECT_EQ(s.command, c.command) << c.what;
    }
}

TEST(SelfTestTracker, TheWarningDropIsTheSettings) {
    // 217.9 V to 190.0 V is 12.8 % down: within the default 15 %, past 10 %.
    const std::vector<Step> steps = {Rec(kLine, 217.9, 90), Cmd(kQuick, CommandOutcome::Taken, 100),
                                     Rec(kTest, 190.0, 101), Rec(kLine, 217.0, 111)};
    SelfTestTracker by_default;
    Feed(by_default, steps);
    EXPECT_EQ(by_default.status().result, SelfTestResult::Passed) << by_default.status().detail;
    SelfTestTracker strict;
    strict.set_warn_drop(10.0);
    Feed(strict, steps);
    EXPECT_EQ(strict.status().result, SelfTestResult::Warning);
    EXPECT_NE(strict.status().detail.find("12 % down, more than the 10 % allowed"),
              std::string::npos)
        << strict.status().detail;
}

TEST(SelfTestTracker, ATestRestoredInProgressIsSeenThroughTheFirstRecords) {
    SelfTestStatus kept;
    kept.result = SelfTestResult::InProgress;
    kept.started = 100;
    kept.command = kQuick;

    // Ended while the host was down: its outcome was not seen.
    SelfTestTracker ended;
    ended.Restore(kept);
    Feed(ended, {Rec(kLine, 217.0, 500)});
    EXPECT_EQ(ended.status().result, SelfTestResult::Warning);
    EXPECT_NE(ended.status().detail.find("while the host was stopped"), std::string::npos);
    EXPECT_EQ(ended.status().started, 100);
    EXPECT_EQ(ended.status().ended, 500);

    // Still running: watched to its end.
    SelfTestTracker running;
    running.Restore(kept);
    Feed(running, {Rec(kTest, 200.0, 500), Rec("00010101", 200.0, 501), Rec(kLine, 217.0, 502)});
    EXPECT_EQ(running.status().result, SelfTestResult::Error);
    EXPECT_EQ(running.status().started, 100);
}

TEST_F(InBerlin, TheScheduleKeepsItsLocalTimeOfDay) {
    SelfTestConfig c;
    c.every_days = 14;
    c.at = 3 * 3600 + 30 * 60;
    // Never run: the first 03:30 at or after the schedule was first seen.
    EXPECT_EQ(Text(NextDue(c, 0, At("2027-01-03 02:00:00"))), "2027-01-03 03:30:00");
    EXPECT_EQ(Text(NextDue(c, 0, At("2027-01-03 03:30:00"))), "2027-01-03 03:30:00");
    EXPECT_EQ(Text(NextDue(c, 0, At("2027-01-03 03:30:01"))), "2027-01-04 03:30:00");
    // Every 14 days from the day of the last run, at 03:30 whenever it ran.
    EXPECT_EQ(Text(NextDue(c, At("2027-01-03 03:30:02"), 1)), "2027-01-17 03:30:00");
    EXPECT_EQ(Text(NextDue(c, At("2027-01-03 21:10:00"), 1)), "2027-01-17 03:30:00");
    // Across the spring-forward night the wall-clock time stays: 13 days
    // and 23 hours.
    const std::time_t before = At("2027-03-20 03:30:00");
    const std::time_t after = NextDue(c, before, 1);
    EXPECT_EQ(Text(after), "2027-04-03 03:30:00");
    EXPECT_EQ(after - before, 14 * 86400 - 3600);
    // 02:30 does not exist on 2027-03-28: the time after the gap.
    c.every_days = 1;
    c.at = 2 * 3600 + 30 * 60;
    EXPECT_EQ(Text(NextDue(c, At("2027-03-27 02:30:00"), 1)), "2027-03-28 03:30:00");

    // A skipped slot tries again at the next time of day, never at once.
    c.at = 3 * 3600 + 30 * 60;
    EXPECT_EQ(Text(NextSlot(c, At("2027-01-03 03:29:59"))), "2027-01-03 03:30:00");
    EXPECT_EQ(Text(NextSlot(c, At("2027-01-03 03:30:00"))), "2027-01-04 03:30:00");
    EXPECT_EQ(Text(NextSlot(c, At("2027-01-03 23:59:59"))), "2027-01-04 03:30:00");
    c.at = 2 * 3600 + 30 * 60;
    EXPECT_GT(NextSlot(c, At("2027-03-28 03:31:00")), At("2027-03-28 03:31:00"));
    EXPECT_EQ(Text(NextSlot(c, At("2027-03-28 03:31:00"))), "2027-03-29 02:30:00");
}

TEST(SelfTestConfig, SettingsAreReadAndBadOnesNamed) {
    auto parse = [](const std::string& text) {
        Json::Value v;
        std::string errs;
        Json::CharReaderBuilder b;
        std::unique_ptr<Json::CharReader> r(b.newCharReader());
        EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errs)) << text;
        return ParseSelfTestConfig(v);
    };
    const SelfTestConfig c =
        parse(R"({"every-days": 14, "at": "03:30", "kind": "deep", "warn-drop": 12.5})");
    EXPECT_EQ(c.every_days, 14);
    EXPECT_EQ(c.at, 3 * 3600 + 30 * 60);
    EXPECT_STREQ(c.command(), "test.battery.start.deep");
    EXPECT_EQ(c.warn_drop, 12.5);
    EXPECT_EQ(parse(R"({"every-days": 1, "at": "23:59:59"})").at, 86399);
    EXPECT_STREQ(parse(R"({"every-days": 7})").command(), "test.battery.start.quick");
    EXPECT_EQ(parse(R"({"warn-drop": 20})").every_days, 0);  // no schedule, a warning's drop

    const struct {
        const char* text;
        const char* key;
        const char* says;
    } bad[] = {
        {R"([14])", "", "must be an object"},
        {R"({"every-days": 0})", "every-days", "from 1 to 365"},
        {R"({"every-days": 366})", "every-days", "from 1 to 365"},
        {R"({"every-days": 1.5})", "every-days", "whole number"},
        {R"({"every-days": "14"})", "every-days", "whole number"},
        {R"({"every-days": 1, "at": "3:30"})", "at", "HH:MM"},
        {R"({"every-days": 1, "at": "24:00"})", "at", "HH:MM"},
        {R"({"every-days": 1, "at": "12:60"})", "at", "HH:MM"},
        {R"({"every-days": 1, "at": "12:30:60"})", "at", "HH:MM"},
        {R"({"every-days": 1, "at": 330})", "at", "HH:MM"},
        {R"({"every-days": 1, "kind": "long"})", "kind", "\"quick\" or \"deep\""},
        {R"({"every-days": 1, "warn-drop": 0})", "warn-drop", "above 0 and below 100"},
        {R"({"every-days": 1, "warn-drop": 100})", "warn-drop", "above 0 and below 100"},
        {R"({"at": "03:30"})", "at", "needs every-days"},
        {R"({"every-days": 1, "when": "03:30"})", "when", "unknown key \"when\""},
    };
    for (const auto& b : bad) {
        try {
            parse(b.text);
            ADD_FAILURE() << b.text << " was taken";
        } catch (const SelfTestConfigError& e) {
            EXPECT_EQ(e.key(), b.key) << b.text;
            EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos)
                << b.text << ": " << e.what();
        }
    }
}

// The book with the host's side in the test's hands.
class Book : public InBerlin {
  protected:
    void SetUp() override {
        InBerlin::SetUp();
        char tmpl[] = "/tmp/jx3-selftest-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/h.db-selftest";
        state_.fresh = true;
        state_.has_record = true;
        state_.status = "OL";
        state_.record.annex = jx3model::Annex{};
        state_.record.annex->q1_status = kLine;
        ups_.data_id = 7;
        ups_.name = "rack";
    }
    void TearDown() override {
        ::unlink(file_.c_str());
        ::rmdir(dir_.c_str());
        InBerlin::TearDown();
    }
    // As at the start of a test, no file either.
    void Reset() {
        ::unlink(file_.c_str());
        state_.fresh = true;
        state_.stale_why.clear();
        shutdown_ = false;
        test_queued_ = false;
        sent_.clear();
        changes_.clear();
    }
    std::unique_ptr<SelfTestBook> Make() {
        SelfTestBook::Hooks h;
        h.state = [this](uint32_t id) { return id == 7 ? &state_ : nullptr; };
        h.shutdown_pending = [this](uint32_t) { return shutdown_; };
        h.test_pending = [this](uint32_t) { return test_queued_; };
        h.submit = [this](const CommandRequest& r) {
            sent_.push_back(r);
            CommandSubmitted s;
            s.id = sent_.size();
            return s;
        };
        h.changed = [this](const UpsInfo&, const SelfTestStatus& s) { changes_.push_back(s); };
        return std::make_unique<SelfTestBook>(h);
    }
    // A polled record of `bits` at `at`.
    void Record(SelfTestBook& b, const std::string& bits, std::time_t at) {
        state_.record.annex->q1_status = bits;
        state_.record.unix_time = at;
        state_.status = bits[0] == '1' ? "OB" : "OL";
        b.OnState(ups_, state_);
    }
    SelfTestConfig Daily(const char* at = "03:30") {
        Json::Value v(Json::objectValue);
        v["every-days"] = 1;
        v["at"] = at;
        return ParseSelfTestConfig(v);
    }

    std::string dir_, file_;
    UpsState state_;
    UpsInfo ups_;
    bool shutdown_ = false;
    bool test_queued_ = false;
    std::vector<CommandRequest> sent_;
    std::vector<SelfTestStatus> changes_;
};

TEST_F(Book, TheScheduleSendsItsTestWhenDueThroughTheQueueAsTheHostsOwn) {
    auto book = Make();
    book->Start({ups_}, {Daily()}, file_, At("2027-01-03 02:00:00"));
    Record(*book, kLine, At("2027-01-03 02:00:01"));
    // Not yet: the next look is at the slot.
    EXPECT_EQ(book->Tick(At("2027-01-03 03:29:00")), At("2027-01-03 03:30:00"));
    EXPECT_TRUE(sent_.empty());
    const std::time_t next = book->Tick(At("2027-01-03 03:30:00"));
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].command, "test.battery.start.quick");
    EXPECT_EQ(sent_[0].who, "schedule");
    EXPECT_EQ(sent_[0].where, "host");
    EXPECT_EQ(sent_[0].data_id, 7u);
    EXPECT_FALSE(sent_[0].may_shutdown);
    EXPECT_LE(next, At("2027-01-03 03:31:00"));
    // Once a slot: the looks after it send nothing more until tomorrow's.
    book->Tick(At("2027-01-03 03:30:30"));
    book->Tick(At("2027-01-03 12:00:00"));
    EXPECT_EQ(sent_.size(), 1u);
    book->Tick(At("2027-01-04 03:30:00"));
    EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(Book, ASlotIsSkippedOnBatteryStaleDuringATestOrAShutdownAndTriedAtTheNext) {
    const struct {
        const char* what;
        std::function<void(SelfTestBook&)> make;
    } cases[] = {
        {"on battery",
         [this](SelfTestBook& b) { Record(b, "10000001", At("2027-01-03 03:29:00")); }},
        {"stale",
         [this](SelfTestBook&) {
             state_.fresh = false;
             state_.stale_why = "port failed";
         }},
        {"a test running",
         [this](SelfTestBook& b) { Record(b, kTest, At("2027-01-03 03:29:00")); }},
        {"a shutdown pending", [this](SelfTestBook&) { shutdown_ = true; }},
        {"a client's test queued", [this](SelfTestBook&) { test_queued_ = true; }},
    };
    for (const auto& c : cases) {
        Reset();
        auto book = Make();
        book->Start({ups_}, {Daily()}, file_, At("2027-01-03 02:00:00"));
        Record(*book, kLine, At("2027-01-03 02:00:01"));
        c.make(*book);
        const std::time_t next = book->Tick(At("2027-01-03 03:30:00"));
        EXPECT_TRUE(sent_.empty()) << c.what;
        EXPECT_EQ(next, At("2027-01-03 03:31:00")) << c.what;  // the minute's look
        // No second try within the day, whatever comes back.
        state_.fresh = true;
        shutdown_ = false;
        test_queued_ = false;
        Record(*book, kLine, At("2027-01-03 04:00:00"));
        book->Tick(At("2027-01-03 04:00:01"));
        EXPECT_TRUE(sent_.empty()) << c.what;
        book->Tick(At("2027-01-04 03:30:00"));
        EXPECT_EQ(sent_.size(), 1u) << c.what;
    }
}

TEST_F(Book, AHostDownAtTheSlotTestsOnceWhenBackAndTheResultSurvives) {
    {
        auto book = Make();
        book->Start({ups_}, {Daily()}, file_, At("2027-01-03 02:00:00"));
        Record(*book, kLine, At("2027-01-03 03:00:00"));
        book->Tick(At("2027-01-03 03:30:00"));
        ASSERT_EQ(sent_.size(), 1u);
        CommandEvent e;
        e.id = 1;
        e.request = sent_[0];
        e.at = At("2027-01-03 03:30:01");
        book->OnCommand(ups_, e);
        Record(*book, kTest, At("2027-01-03 03:30:02"));
        Record(*book, kLine, At("2027-01-03 03:30:12"));
        ASSERT_EQ(book->Status(7)->result, SelfTestResult::Passed);
    }
    // Back four days later: three slots were missed, one test is sent, and
    // only once the UPS has answered.
    sent_.clear();
    changes_.clear();
    auto book = Make();
    book->Start({ups_}, {Daily()}, file_, At("2027-01-07 12:00:00"));
    const SelfTestStatus kept = *book->Status(7);
    EXPECT_EQ(kept.result, SelfTestResult::Passed);
    EXPECT_EQ(Text(kept.started), "2027-01-03 03:30:01");
    EXPECT_EQ(Text(kept.ended), "2027-01-03 03:30:12");
    EXPECT_EQ(kept.command, "test.battery.start.quick");
    book->Tick(At("2027-01-07 12:00:00"));
    EXPECT_TRUE(sent_.empty());
    Record(*book, kLine, At("2027-01-07 12:00:01"));
    for (const char* t : {"2027-01-07 12:00:02", "2027-01-07 12:00:03", "2027-01-07 18:00:00"})
        book->Tick(At(t));
    ASSERT_EQ(sent_.size(), 1u);
    book->Tick(At("2027-01-08 03:30:00"));
    EXPECT_EQ(sent_.size(), 2u);
    EXPECT_EQ(book->Status(8), std::nullopt);
}

TEST_F(Book, AScheduleTakenOutAndBackStartsAfreshWithoutACatchUp) {
    {
        auto book = Make();
        book->Start({ups_}, {Daily()}, file_, At("2027-01-03 02:00:00"));
        Record(*book, kLine, At("2027-01-03 03:00:00"));
        book->Tick(At("2027-01-03 03:30:00"));
        ASSERT_EQ(sent_.size(), 1u);
    }
    // A restart without the schedule, then one with it a week later.
    Make()->Start({ups_}, {SelfTestConfig{}}, file_, At("2027-01-04 12:00:00"));
    auto book = Make();
    book->Start({ups_}, {Daily()}, file_, At("2027-01-11 12:00:00"));
    Record(*book, kLine, At("2027-01-11 12:00:01"));
    book->Tick(At("2027-01-11 12:00:02"));
    EXPECT_EQ(sent_.size(), 1u);
    book->Tick(At("2027-01-12 03:30:00"));
    EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(Book, AFileThatIsNoneOfOursIsReplaced) {
    {
        std::ofstream out(file_);
        out << "not json";
    }
    auto book = Make();
    book->Start({ups_}, {SelfTestConfig{}}, file_, At("2027-01-03 02:00:00"));
    EXPECT_EQ(book->Status(7)->result, SelfTestResult::NoTest);
    book->Flush();
    EXPECT_EQ(ReadSelfTestFile(file_).count(7), 1u);
}

}  // namespace
}  // namespace jx3engine
