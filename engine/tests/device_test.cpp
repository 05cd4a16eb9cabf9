// A device's second look (a change of ups.status is shown only once two
// rounds in a row say it) and its threshold signals (crossings, reports,
// a reload that keeps what is raised), on a plain plug-in device.
#include "engine/device.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/json_out.h"
#include "engine/publisher.h"
#include "engine/serial_line.h"
#include "engine/tests/sim_record.h"
#include "engine/thresholds.h"
#include "host/host_sink.h"
#include "store/store.h"

namespace jx3engine {
namespace {

const jx3model::LowLevels kLow{20, 180};

// The plug-in's device with nothing of a driver: what the host reads and
// fills of it is the framework's.
struct PlainDevice : ZRNSPDevice {
    int LoadFromCache(const unsigned char*, int) override { return 0; }
};

using jx3test::RecordWith;

// Q1's status bits and Q6's charge of the three statuses the cases use.
const std::map<std::string, std::pair<std::string, int>> kStatus = {
    {"OL", {"00000001", 90}}, {"OB", {"10000001", 60}}, {"OB LB", {"11000001", 15}}};

// One device whose records go through its second look and a publisher, as
// the plug-in's SaveDeviceHistory and the pass after it take them; what the
// exports were shown is kept, by round.
struct SecondLookRig : DeviceEvents, HostObserver {
    SecondLookRig() {
        device.SetPort("/dev/ttyS7");
        publisher.AddObserver(this);
    }

    RoundTiming Timing() const override { return {}; }
    void Answered(Device&) override {}
    void RoundStarted(const Device&) override {}
    void RoundEnded(const Device&, RoundEnd) override {}
    void PortChanged(const Device&, bool) override {}
    void OnPublished(const UpsInfo&, const PublishedRecord& rec) override {
        for (std::size_t k = 0; k < records.size(); ++k)
            if (records[k] == rec.record) {
                shown.push_back(static_cast<int>(k));
                seqs.push_back(rec.seq);
            }
    }

    // The record of round k (its charge tells the rounds apart); returns
    // the mark its second look put on the row held before it.
    std::string Round(const std::string& status, bool restored = false) {
        const auto& [bits, charge] = kStatus.at(status);
        records.push_back(RecordWith(bits, std::to_string(charge - records.size())));
        const std::vector<unsigned char>& rec = records.back();
        jx3store::CachedRecord cached;
        cached.saved_at = "2027-01-03 10:00:00";
        cached.record = rec;
        if (restored) device.BeginRestore(cached);
        Unnotified u = device.TakeRecord(rec.data(), static_cast<unsigned int>(rec.size()), kLow);
        EXPECT_EQ(u.record.snapshot->status, status);
        const std::optional<HistoryMark> mark = device.SecondLook(u);
        if (!restored) u.ticket = records.size();  // the row's ticket
        if (u.hold) device.HeldRowIs(u.ticket);
        if (restored) device.EndRestore();
        publisher.Add(std::move(u));
        publisher.PublishPass({}, settled);
        if (!mark) return "";
        return std::string(mark->look) + " " + std::to_string(mark->ticket);
    }

    boost::asio::io_context io;
    Stopper stopper{io};
    Device device{io,      std::make_unique<TtyLine>(io),  *this,
                  stopper, PluggedDevice(new PlainDevice), 7,
                  "jx3-7"};
    jx3common::JsonOut out{-1};
    Publisher publisher{io, stopper, out};
    std::vector<std::vector<unsigned char>> records;
    std::vector<int> shown;         // the rounds whose records the exports got, in order
    std::vector<int64_t> seqs;      // and their rows' seqs
    uint64_t settled = UINT64_MAX;  // the rows written, by ticket (every one: all)
};

TEST(SecondLook, AStatusIsShownOnlyOnceTwoRoundsInARowSayIt) {
    struct Step {
        std::string status;
        std::string mark;  // on the row held before: "confirmed 2", "contradicted 3", ""
    };
    struct Case {
        const char* name;
        bool restored_first;  // round 0 is the cached record, restored at the start
        std::vector<Step> steps;
        std::vector<int> shown;
        bool held_at_end;
    };
    const Case cases[] = {
        {"the first polled record waits for the second",
         false,
         {{"OL", ""}, {"OL", "confirmed 1"}, {"OL", ""}},
         {0, 1, 2},
         false},
        {"a restored record sets the status without a look",
         true,
         {{"OL", ""}, {"OL", ""}},
         {0, 1},
         false},
        {"a change said twice is shown, in order",
         true,
         {{"OL", ""}, {"OB", ""}, {"OB", "confirmed 2"}, {"OB", ""}},
         {0, 1, 2, 3},
         false},
        {"a change said once is never shown",
         true,
         {{"OL", ""}, {"OB", ""}, {"OL", "contradicted 2"}},
         {0, 2},
         false},
        {"a change contradicted by another change is held in its turn",
         true,
         {{"OL", ""}, {"OB", ""}, {"OB LB", "contradicted 2"}, {"OB LB", "confirmed 3"}},
         {0, 2, 3},
         false},
        {"the record still held when the run ends was not shown",
         true,
         {{"OL", ""}, {"OB", ""}},
         {0},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecondLookRig rig;
        for (std::size_t k = 0; k < c.steps.size(); ++k) {
            SCOPED_TRACE("round " + std::to_string(k));
            EXPECT_EQ(rig.Round(c.steps[k].status, k == 0 && c.restored_first), c.steps[k].mark);
        }
        EXPECT_EQ(rig.shown, c.shown);
        EXPECT_EQ(rig.device.held() != nullptr, c.held_at_end);
    }
}

// A record waits for its row: a pass shows those whose rows are written
// (or given up on), in order and with their seqs; the first still waiting
// holds back the ones after it.
TEST(Publisher, ARecordWaitsForItsRowAndHoldsBackTheOnesAfterIt) {
    SecondLookRig rig;
    rig.settled = 0;
    rig.Round("OL", true);  // restored: no row of its own to wait for
    rig.Round("OL");        // tickets 2, 3 and 4
    rig.Round("OL");
    rig.Round("OL");
    EXPECT_EQ(rig.shown, (std::vector<int>{0}));
    // The batch of 2 and 3 is written: 4 waits for the next.
    rig.publisher.PublishPass({{2, 12}, {3, 13}}, 3);
    EXPECT_EQ(rig.shown, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(rig.seqs, (std::vector<int64_t>{0, 12, 13}));
    // Given up on for now (the writes fail): shown without its row.
    rig.publisher.PublishPass({}, 4);
    EXPECT_EQ(rig.shown, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(rig.seqs.back(), 0);
    rig.publisher.PublishPass({}, 4);
    EXPECT_EQ(rig.shown.size(), 4u);  // each once
}

// The host's reader of the settings, as the plug-in's InitSetting reaches it.
struct SettingsSink : HostSink {
    int InitSetting(ZRNVDevice& dev, const Json::Value& setting) override {
        thresholds->Take(static_cast<ZRNSPDevice&>(dev), setting);
        return 0;
    }
    Thresholds* thresholds = nullptr;
};

Json::Value Settings(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << errors;
    return v;
}

struct ThresholdRig {
    ThresholdRig() {
        sink.thresholds = &t;
        dev.host_sink_ = &sink;
    }
    // The check as the plug-in makes it: its level, and the crossing's
    // log line ("" when nothing crossed).
    std::pair<int, std::string> Check(const std::string& key, float value) {
        std::optional<Thresholds::Crossing> c;
        const int level = t.Check(dev, 7, "jx3-7", key, value, &c);
        return {level, c ? c->warning : ""};
    }
    bool Raised(const std::string& key) const {
        for (const ThresholdAlarm& a : t.Alarms(dev))
            if (a.signal == key) return a.raised;
        ADD_FAILURE() << key << " is no threshold signal";
        return false;
    }

    PlainDevice dev;
    Thresholds t;
    SettingsSink sink;
};

const char* const kTwoSignals = R"({"thresholdSetting": {
    "hot": {"Field": "ups.temperature", "Threshold": 40, "Level": 2},
    "sag": {"Field": "input.voltage", "Threshold": 200, "Direction": "below"}}})";

TEST(Thresholds, ACrossingIsToldOnceEachWayAndTheLevelHoldsWhileRaised) {
    ThresholdRig r;
    r.dev.InitSetting(Settings(kTwoSignals));
    struct Step {
        const char* key;
        float value;
        int level;
        const char* warning;
    };
    const Step steps[] = {
        {"hot", 39.5F, 0, ""},
        {"hot", 40.0F, 0, ""},  // at the threshold is not over it
        {"hot", 41.5F, 2,
         "jx3-7: alarm raised: hot: ups.temperature 41.5 \u00b0C above 40 \u00b0C"},
        {"hot", 45.0F, 2, ""},
        {"hot", 40.0F, 0,
         "jx3-7: alarm cleared: hot: ups.temperature 40 \u00b0C above 40 \u00b0C no longer"},
        {"sag", 201.0F, 0, ""},
        {"sag", 199.5F, 1, "jx3-7: alarm raised: sag: input.voltage 199.5 V below 200 V"},
        {"nosuch", 1000.0F, 0, ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.key) + " " + std::to_string(s.value));
        EXPECT_EQ(r.Check(s.key, s.value), std::make_pair(s.level, std::string(s.warning)));
    }
    EXPECT_FALSE(r.Raised("hot"));
    EXPECT_TRUE(r.Raised("sag"));
}

TEST(Thresholds, TheDevicesOwnThresholdDecidesAndTheRowCarriesIt) {
    ThresholdRig r;
    r.dev.InitSetting(Settings(kTwoSignals));
    r.dev.threshold_value_map_["hot"] = 50.0F;
    EXPECT_EQ(r.Check("hot", 45.0F).first, 0);
    std::optional<Thresholds::Crossing> c;
    EXPECT_EQ(r.t.Check(r.dev, 7, "jx3-7", "hot", 51.0F, &c), 2);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->row.data_id, 7u);
    EXPECT_EQ(c->row.signal, "hot");
    EXPECT_TRUE(c->row.raised);
    EXPECT_EQ(c->row.value, 51.0);
    EXPECT_EQ(c->row.threshold, 50.0);
    EXPECT_EQ(c->row.direction, "above");
    EXPECT_EQ(c->row.level, 2);
    EXPECT_TRUE(c->event.raised);
    EXPECT_FALSE(c->event.below);
}

TEST(Thresholds, AReportIsDueOnlyOnceTheValueMovedBeyondTheChange) {
    ThresholdRig r;
    r.dev.InitSetting(Settings(
        R"({"thresholdSetting": {"vin": {"Field": "input.voltage", "ReportChange": 0.1}}})"));
    const std::pair<float, bool> steps[] = {
        {221.2F, true},                    // the first after the start
        {221.3F, false},                   // moved by 0.1, not beyond it
        {221.1F, false}, {221.31F, true},  // beyond it, from the last report (221.2)
        {221.2F, true},
    };
    for (const auto& [value, due] : steps) {
        SCOPED_TRACE(value);
        EXPECT_EQ(r.t.ReportDue("jx3-7", "vin", value), due);
    }
    EXPECT_FALSE(r.t.ReportDue("jx3-7", "nosuch", 1.0F));
}

TEST(Thresholds, AReloadKeepsWhatIsRaisedAndAsksOnlyOfNewSignals) {
    ThresholdRig r;
    r.dev.InitSetting(Settings(kTwoSignals));
    r.Check("hot", 41.0F);
    std::set<std::string> asked;
    r.t.Reload(r.dev, Settings(R"({"thresholdSetting": {
                   "hot": {"Field": "ups.temperature", "Threshold": 42},
                   "cold": {"Field": "ups.temperature", "Threshold": 5, "Direction": "below"}}})"),
               [&](const std::string& key) -> std::optional<bool> {
                   asked.insert(key);
                   return true;
               });
    EXPECT_EQ(asked, std::set<std::string>{"cold"});
    EXPECT_TRUE(r.Raised("hot"));
    EXPECT_TRUE(r.Raised("cold"));
    // The signal dropped from the settings is gone, and so is its threshold.
    EXPECT_EQ(r.t.Alarms(r.dev).size(), 2u);
    EXPECT_EQ(r.dev.threshold_value_map_.count("sag"), 0u);
    EXPECT_EQ(r.dev.threshold_value_map_.at("hot"), 42.0F);
    // Raised already: 41 stays over nothing new, 42.5 raises nothing again.
    EXPECT_EQ(r.Check("hot", 42.5F), std::make_pair(1, std::string()));
}

}  // namespace
}  // namespace jx3engine
