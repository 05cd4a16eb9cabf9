// The host's event rows as they are queued for the database: the port's
// first opening is none, a state repeated is none, and the refusals a
// client can ask for at will are bounded per UPS and minute, the next row
// saying how many were left out.
#include "engine/event_log.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "engine/stopper.h"
#include "engine/store_link.h"
#include "store/store.h"
#include "store/store_read.h"
#include "store/store_writer.h"
#include "tests/e2e/e2e_support.h"

namespace jx3engine {
namespace {

class NoOwner : public StoreLink::Owner {
  public:
    double RecordWait() const override { return 1.0; }
    void StoreStateChanged(const jx3store::StoreState&) override {}
};

struct Logged {
    e2e::TempDir dir;
    boost::asio::io_context io;
    Stopper stopper{io};
    NoOwner owner;
    jx3store::Store store{dir / "h.db"};
    StoreLink link{io, stopper, owner};
    EventLog::Clock::time_point now{};
    EventLog log{link, [this] { return now; }};

    Logged() { link.Open(store, 100, jx3store::RetentionConfig{}, jx3model::LowLevels{}); }
    ~Logged() { link.Close(); }

    // What was queued, written as the next pass writes it.
    std::vector<std::string> Rows() {
        const jx3store::StoreWriter::Result r = link.writer().Write(1000);
        EXPECT_TRUE(r.ok) << r.error;
        std::vector<std::string> out;
        jx3store::ReadEventRows(dir / "h.db", jx3store::HistoryQuery{}, 1000,
                                [&](const jx3store::EventRow& e) {
                                    out.push_back(std::to_string(e.data_id) + " " + e.ups + " " +
                                                  e.kind + ": " + e.detail);
                                });
        return out;
    }
};

TEST(EventLog, APortsFirstOpeningAndRepeatedStatesAreNoEvents) {
    Logged l;
    const UpsInfo a{1, "rack-a", "/dev/ttyS0", {}};
    const UpsInfo b{2, "rack-b", "/dev/ttyS1", {}};
    l.log.OnPortState(a, true);
    l.log.OnPortState(a, true);
    l.log.OnPortState(b, true);
    l.log.OnPortState(a, false);
    l.log.OnPortState(a, false);
    l.log.OnPortState(a, true);
    // A port that fails at once, before it ever opened, is lost too.
    const UpsInfo c{3, "rack-c", "/dev/ttyS2", {}};
    l.log.OnPortState(c, false);
    EXPECT_EQ(l.Rows(), (std::vector<std::string>{"1 rack-a port lost: /dev/ttyS0",
                                                  "1 rack-a port back: /dev/ttyS0",
                                                  "3 rack-c port lost: /dev/ttyS2"}));
}

TEST(EventLog, RefusalsAreBoundedPerUpsAndMinuteAndTheLeftOutCounted) {
    Logged l;
    const UpsInfo a{1, "rack-a", "/dev/ttyS0", {}};
    const UpsInfo b{2, "rack-b", "/dev/ttyS1", {}};
    CommandRequest r;
    r.command = "beeper.toggle";
    r.who = "admin";
    r.where = "UPS network client 127.0.0.1";
    for (int i = 0; i < 15; ++i) l.log.CommandRefused(a, r, "the UPS's data are stale");
    l.log.CommandRefused(b, r, "commands are not enabled");  // another UPS's own bound
    std::vector<std::string> rows = l.Rows();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(EventLog::kRefusalsPerMinute) + 1);
    EXPECT_EQ(rows.front(),
              "1 rack-a command refused: beeper.toggle by admin at UPS network client "
              "127.0.0.1: the UPS's data are stale");
    EXPECT_EQ(rows.back(),
              "2 rack-b command refused: beeper.toggle by admin at UPS network client "
              "127.0.0.1: commands are not enabled");
    // Within the minute still nothing; a minute on, a row again, saying
    // what was left out.
    l.now += std::chrono::seconds(59);
    l.log.CommandRefused(a, r, "the UPS's data are stale");
    EXPECT_EQ(l.Rows().size(), rows.size());
    l.now += std::chrono::seconds(2);
    l.log.CommandRefused(a, r, "the UPS's data are stale");
    rows = l.Rows();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(EventLog::kRefusalsPerMinute) + 2);
    EXPECT_EQ(rows.back(),
              "1 rack-a command refused: beeper.toggle by admin at UPS network client "
              "127.0.0.1: the UPS's data are stale (6 refused before it not listed)");
}

// A self-test's result is a row once it is in; the result a UPS starts
// with (restored from before a restart) and its running are none.
TEST(EventLog, ASelfTestsResultIsARowOnceItIsIn) {
    Logged l;
    const UpsInfo a{1, "rack-a", "/dev/ttyS0", {}};
    SelfTestStatus s;
    s.result = SelfTestResult::Passed;
    s.started = 1000;
    s.ended = 1010;
    l.log.OnSelfTest(a, s);  // as the host starts: the last result, stored before
    s = {};
    s.result = SelfTestResult::InProgress;
    s.started = 2000;
    l.log.OnSelfTest(a, s);
    l.log.OnSelfTest(a, s);
    s.result = SelfTestResult::Warning;
    s.detail = "the battery went low during a quick test";
    s.ended = 2012;
    l.log.OnSelfTest(a, s);
    l.log.OnSelfTest(a, s);  // told again: no second row
    s.result = SelfTestResult::Aborted;
    s.detail = "";
    s.started = 3000;
    s.ended = 3004;
    l.log.OnSelfTest(a, s);
    EXPECT_EQ(l.Rows(),
              (std::vector<std::string>{
                  "1 rack-a self-test: Done and warning: the battery went low during a quick test",
                  "1 rack-a self-test: Aborted"}));
}

}  // namespace
}  // namespace jx3engine
