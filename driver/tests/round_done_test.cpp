// Closing a round: what UniDataDevice::RoundDone hands the host, in which
// order, and what it makes of the host's answers.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "driver/tests/driver_fixture.h"

namespace jx3test {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::second_clock;

std::vector<rule_value> Rules(std::size_t n) {
    std::vector<rule_value> rules(n);
    for (std::size_t i = 0; i < n; ++i) rules[i].signal_key = "rule" + std::to_string(i);
    return rules;
}

TEST(FreshDevice, HoldsZeroRecordAndModeOne) {
    // Built over dirty memory, so a record that is not cleared shows.
    alignas(JX3_50M) unsigned char storage[sizeof(JX3_50M)];
    std::memset(storage, 0xAA, sizeof(storage));
    JX3_50M* dev = new (storage) JX3_50M;
    EXPECT_EQ(RecordOf(*dev), Bytes(123, 0));
    EXPECT_EQ(dev->b_mode_, 1);
    EXPECT_TRUE(dev->alarm_id_map_.empty());
    EXPECT_TRUE(dev->signal_name_map_.empty());
    EXPECT_FALSE(dev->data_ready_);
    dev->~JX3_50M();
}

// Takes what was printed since the previous probe at every host call, so the
// test sees where in the sequence the diagnostic line was written.
class StdoutProbeHost : public testhost::RecordingHost {
  public:
    std::vector<std::pair<CallKind, std::string>> printed;
    bool ready_at_send = false;
    int16_t status_at_first_check = -1;
    bool due_at_first_check = true;

    int SendSP(ZRNVDevice& dev, int type, const unsigned char* data, unsigned int len,
               bool flag) override {
        Probe(CallKind::SendSP);
        ready_at_send = dev.data_ready_;
        return RecordingHost::SendSP(dev, type, data, len, flag);
    }
    void OnReset(ZRNVDevice& dev) override {
        Probe(CallKind::Reset);
        RecordingHost::OnReset(dev);
    }
    bool CheckAOReport(ZRNVDevice& dev, const std::string& key, float value) override {
        Probe(CallKind::CheckAOReport);
        if (status_at_first_check == -1) {
            status_at_first_check = dev.round_status_;
            due_at_first_check = dev.report_due_;
        }
        return RecordingHost::CheckAOReport(dev, key, value);
    }
    int CheckThreshold(ZRNVDevice& dev, const std::string& key, const std::string& text,
                       const float& value, int kind) override {
        Probe(CallKind::CheckThreshold);
        return RecordingHost::CheckThreshold(dev, key, text, value, kind);
    }
    bool DoBatchCheckThreshold(ZRNVDevice& dev, const std::vector<rule_value>& rules) override {
        Probe(CallKind::DoBatchCheckThreshold);
        return RecordingHost::DoBatchCheckThreshold(dev, rules);
    }
    int SaveDeviceHistory(ZRNVDevice& dev, const unsigned char* data, unsigned int len) override {
        Probe(CallKind::SaveDeviceHistory);
        return RecordingHost::SaveDeviceHistory(dev, data, len);
    }

  private:
    void Probe(CallKind kind) {
        printed.emplace_back(kind, testing::internal::GetCapturedStdout());
        testing::internal::CaptureStdout();
    }
};

TEST(RoundDone, CallsTheHostInItsOrder) {
    StdoutProbeHost host;
    testhost::ScopedDefaultSink scope(&host);
    JX3_50M dev;
    dev.ao_signal_names_ = {"ups.in.v", "ups.no.value", "ups.out.v"};
    dev.ao_signal_values_ = {{"ups.in.v", 221.5f}, {"ups.out.v", -3.25f}, {"unlisted", 1.0f}};
    dev.rule_values_ = Rules(2);
    dev.report_due_ = true;

    StdoutCapture out;
    dev.RoundDone();
    const std::string after_last_call = out.Take();

    const std::vector<CallKind> order = {CallKind::SendSP,
                                         CallKind::Reset,
                                         CallKind::CheckAOReport,
                                         CallKind::CheckThreshold,
                                         CallKind::CheckAOReport,
                                         CallKind::CheckThreshold,
                                         CallKind::DoBatchCheckThreshold,
                                         CallKind::SaveDeviceHistory};
    ASSERT_EQ(host.Kinds(), order);

    // The line is written after the last threshold check and before the batch check.
    ASSERT_EQ(host.printed.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(host.printed[i].first, order[i]);
        EXPECT_EQ(host.printed[i].second,
                  order[i] == CallKind::DoBatchCheckThreshold ? "rvSize is 2\n" : "")
            << "before call " << i;
    }
    EXPECT_EQ(after_last_call, "");

    const auto* record = reinterpret_cast<const unsigned char*>(&dev.data_);
    const Call& sp = host.calls[0];
    EXPECT_EQ(sp.data_type, 5035);
    EXPECT_EQ(sp.address, record);
    EXPECT_EQ(sp.length, 123u);
    EXPECT_FALSE(sp.flag);
    EXPECT_EQ(sp.bytes, RecordOf(dev)) << "published with the stamp already written";
    EXPECT_EQ(Slice(sp.bytes, 116, 123), StampOf(dev.last_update_));
    EXPECT_TRUE(host.ready_at_send);

    EXPECT_EQ(host.status_at_first_check, 1);
    EXPECT_FALSE(host.due_at_first_check) << "cleared before the checks";

    const char* keys[] = {"ups.in.v", "ups.out.v"};
    for (int k = 0; k < 2; ++k) {
        const Call& ao = host.calls[2 + 2 * k];
        const Call& th = host.calls[3 + 2 * k];
        EXPECT_EQ(ao.key, keys[k]);
        EXPECT_EQ(ao.value, dev.ao_signal_values_.at(keys[k]));
        EXPECT_EQ(th.key, keys[k]);
        EXPECT_EQ(th.text, "");
        EXPECT_EQ(th.value_ref, &dev.ao_signal_values_.at(keys[k])) << "the stored float itself";
        EXPECT_EQ(th.number, 1);
    }

    const Call& batch = host.calls[6];
    EXPECT_EQ(batch.rule_count, 2u);
    EXPECT_EQ(batch.rules_address, &dev.rule_values_);
    const Call& history = host.calls[7];
    EXPECT_EQ(history.address, record);
    EXPECT_EQ(history.length, 123u);
    EXPECT_EQ(history.bytes, RecordOf(dev));

    EXPECT_TRUE(dev.rule_values_.empty());
    EXPECT_EQ(dev.round_status_, 1);
    EXPECT_TRUE(dev.data_ready_);
    EXPECT_FALSE(dev.report_due_);
}

TEST(RoundDone, PrintsOneLinePerRoundWithThatRoundsRuleCount) {
    Rig<> rig;
    StdoutCapture out;
    for (std::size_t n : {0u, 3u, 1u}) {
        rig.dev.rule_values_ = Rules(n);
        rig.RunRound();
        EXPECT_TRUE(rig.dev.rule_values_.empty());
    }
    EXPECT_EQ(out.Take(), "rvSize is 0\nrvSize is 3\nrvSize is 1\n");
    const auto batches = rig.host.Of(CallKind::DoBatchCheckThreshold);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].rule_count, 0u);
    EXPECT_EQ(batches[1].rule_count, 3u);
    EXPECT_EQ(batches[2].rule_count, 1u);
}

TEST(RoundDone, ReportDueFollowsTheRoundsCheckResults) {
    struct Case {
        const char* name;
        std::vector<bool> ao;
        bool batch;
        bool due_before;
        bool due_after;
    };
    const Case cases[] = {
        {"first key raises, later keys still checked", {true, false, false}, false, false, true},
        {"last key raises", {false, false, true}, false, false, true},
        {"all false clears an earlier raise", {false, false, false}, false, true, false},
        {"batch check alone raises", {false, false, false}, true, false, true},
        {"every check raises", {true, true, true}, true, true, true},
    };
    const std::vector<std::string> keys = {"k1", "k2", "k3"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig<> rig;
        rig.dev.ao_signal_names_ = keys;
        for (std::size_t i = 0; i < keys.size(); ++i)
            rig.dev.ao_signal_values_[keys[i]] = static_cast<float>(i) + 0.5f;
        rig.host.ao_report_results.assign(c.ao.begin(), c.ao.end());
        rig.host.batch_results = {c.batch};
        rig.dev.report_due_ = c.due_before;
        rig.dev.RoundDone();
        EXPECT_EQ(rig.dev.report_due_, c.due_after);
        const auto ao = rig.host.Of(CallKind::CheckAOReport);
        const auto th = rig.host.Of(CallKind::CheckThreshold);
        ASSERT_EQ(ao.size(), keys.size());
        ASSERT_EQ(th.size(), keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(ao[i].key, keys[i]);
            EXPECT_EQ(th[i].key, keys[i]);
        }
        EXPECT_TRUE(rig.host.ao_report_results.empty());
        EXPECT_TRUE(rig.host.batch_results.empty());
    }
}

TEST(RoundDone, ChecksOnlyKeysThatHaveAValue) {
    struct Case {
        const char* name;
        std::vector<std::string> names;
        std::vector<std::string> checked;
    };
    const Case cases[] = {
        {"no names", {}, {}},
        {"names without values", {"gone", "missing"}, {}},
        {"mixed", {"gone", "b", "missing", "a"}, {"b", "a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig<> rig;
        rig.dev.ao_signal_names_ = c.names;
        rig.dev.ao_signal_values_ = {{"a", 1.0f}, {"b", 2.0f}, {"unlisted", 3.0f}};
        rig.host.ao_report_default = true;  // a check of a skipped key would raise
        StdoutCapture out;
        rig.dev.RoundDone();
        EXPECT_EQ(out.Take(), "rvSize is 0\n");
        std::vector<std::string> ao_keys, th_keys;
        for (const Call& call : rig.host.Of(CallKind::CheckAOReport)) ao_keys.push_back(call.key);
        for (const Call& call : rig.host.Of(CallKind::CheckThreshold)) th_keys.push_back(call.key);
        EXPECT_EQ(ao_keys, c.checked);
        EXPECT_EQ(th_keys, c.checked);
        EXPECT_EQ(rig.dev.report_due_, !c.checked.empty());
        const auto batch = rig.host.Of(CallKind::DoBatchCheckThreshold);
        ASSERT_EQ(batch.size(), 1u) << "the batch check runs in every round";
        EXPECT_EQ(batch[0].rule_count, 0u);
    }
}

// A driver that overrides what RoundDone calls.
class InstrumentedDriver : public JX3_50M {
  public:
    int own_send_sp = 0;
    int resets = 0;
    int threshold_steps = 0;
    bool raise_in_threshold_step = false;
    const testhost::RecordingHost* host = nullptr;
    std::vector<CallKind> calls_at_threshold_step;
    int16_t status_at_threshold_step = -1;
    bool due_at_threshold_step = true;

    int SendSP(int, const unsigned char*, unsigned int, bool) override {
        ++own_send_sp;
        return 0;
    }
    void Reset() override {
        ++resets;
        JX3_50M::Reset();
    }
    void RunCheckThreshold() override {
        ++threshold_steps;
        if (host != nullptr) calls_at_threshold_step = host->Kinds();
        status_at_threshold_step = round_status_;
        due_at_threshold_step = report_due_;
        if (raise_in_threshold_step) report_due_ = true;
    }
};

TEST(RoundDone, DriverOverridesOfResetAndThresholdStepRunButNotSendSP) {
    Rig<InstrumentedDriver> rig;
    rig.dev.host = &rig.host;
    rig.dev.raise_in_threshold_step = true;
    rig.dev.report_due_ = true;
    rig.dev.ao_signal_names_ = {"k"};
    rig.dev.ao_signal_values_ = {{"k", 5.0f}};
    rig.RunRound();

    EXPECT_EQ(rig.dev.own_send_sp, 0) << "publishing is bound to the host's SendSP";
    EXPECT_EQ(rig.Count(CallKind::SendSP), 1u);
    EXPECT_EQ(rig.dev.resets, 1);
    EXPECT_EQ(rig.dev.threshold_steps, 1);
    const std::vector<CallKind> before_step = {CallKind::RefreshStatus, CallKind::SendData,
                                               CallKind::SendData,      CallKind::SendData,
                                               CallKind::SendSP,        CallKind::Reset};
    EXPECT_EQ(rig.dev.calls_at_threshold_step, before_step);
    EXPECT_EQ(rig.dev.status_at_threshold_step, 1);
    EXPECT_FALSE(rig.dev.due_at_threshold_step);
    EXPECT_TRUE(rig.dev.report_due_) << "the later checks only raise it";

    // The parser's refusals reach the override too.
    Bytes big(4097, 'x');
    EXPECT_FALSE(rig.dev.process(big.data(), static_cast<unsigned int>(big.size())));
    EXPECT_EQ(rig.dev.resets, 2);
    rig.dev.cur_cmd_ = JX3_50M::STEP_RT;
    EXPECT_FALSE(Feed(rig.dev, "(NAK\r"));
    EXPECT_EQ(rig.dev.resets, 3);
}

// A zone nine hours east of UTC, so that local and universal time differ
// wherever the test runs. A POSIX zone string needs no zone database.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        const char* old = std::getenv("TZ");
        had_zone_ = old != nullptr;
        if (had_zone_) old_zone_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (had_zone_) {
            setenv("TZ", old_zone_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    bool had_zone_ = false;
    std::string old_zone_;
};

TEST(RoundDone, TwoRoundsInOneSecondCarryTheSameTime) {
    ScopedTimeZone zone("JST-9");
    ASSERT_NE(second_clock::local_time(), second_clock::universal_time());
    bool same_second_seen = false;
    // A pair of calls that straddles a second boundary proves nothing; try again.
    for (int attempt = 0; attempt < 5 && !same_second_seen; ++attempt) {
        Rig<> rig;
        const ptime start = second_clock::local_time();
        rig.dev.RoundDone();
        const ptime first = rig.dev.last_update_;
        const Bytes first_stamp = Slice(RecordOf(rig.dev), 116, 123);
        rig.dev.RoundDone();
        const ptime second = rig.dev.last_update_;
        const Bytes second_stamp = Slice(RecordOf(rig.dev), 116, 123);
        const ptime end = second_clock::local_time();
        if (start != end) continue;
        same_second_seen = true;
        EXPECT_EQ(first, start) << "local wall-clock time, whole seconds";
        EXPECT_EQ(second, start);
        EXPECT_EQ(first_stamp, StampOf(start));
        EXPECT_EQ(second_stamp, first_stamp);
        const auto sent = rig.host.Of(CallKind::SendSP);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(Slice(sent[0].bytes, 116, 123), Slice(sent[1].bytes, 116, 123));
    }
    ASSERT_TRUE(same_second_seen);
}

// Records like the recording host, then throws from the chosen operation.
class FailingHost : public testhost::RecordingHost {
  public:
    explicit FailingHost(CallKind fail_on) : fail_on_(fail_on) {}

    int SendSP(ZRNVDevice& dev, int type, const unsigned char* data, unsigned int len,
               bool flag) override {
        RecordingHost::SendSP(dev, type, data, len, flag);
        return MaybeThrow(CallKind::SendSP);
    }
    void OnReset(ZRNVDevice& dev) override {
        RecordingHost::OnReset(dev);
        MaybeThrow(CallKind::Reset);
    }
    bool CheckAOReport(ZRNVDevice& dev, const std::string& key, float value) override {
        RecordingHost::CheckAOReport(dev, key, value);
        return MaybeThrow(CallKind::CheckAOReport) != 0;
    }
    int CheckThreshold(ZRNVDevice& dev, const std::string& key, const std::string& text,
                       const float& value, int kind) override {
        RecordingHost::CheckThreshold(dev, key, text, value, kind);
        return MaybeThrow(CallKind::CheckThreshold);
    }
    bool DoBatchCheckThreshold(ZRNVDevice& dev, const std::vector<rule_value>& rules) override {
        RecordingHost::DoBatchCheckThreshold(dev, rules);
        return MaybeThrow(CallKind::DoBatchCheckThreshold) != 0;
    }
    int SaveDeviceHistory(ZRNVDevice& dev, const unsigned char* data, unsigned int len) override {
        RecordingHost::SaveDeviceHistory(dev, data, len);
        return MaybeThrow(CallKind::SaveDeviceHistory);
    }

  private:
    int MaybeThrow(CallKind kind) {
        if (kind == fail_on_)
            throw std::runtime_error(std::string("host failed in ") + NameOf(kind));
        return 0;
    }
    CallKind fail_on_;
};

TEST(RoundDone, HostExceptionEndsTheRoundAtThatStep) {
    const std::vector<CallKind> full = {CallKind::SendSP,
                                        CallKind::Reset,
                                        CallKind::CheckAOReport,
                                        CallKind::CheckThreshold,
                                        CallKind::CheckAOReport,
                                        CallKind::CheckThreshold,
                                        CallKind::DoBatchCheckThreshold,
                                        CallKind::SaveDeviceHistory};
    const CallKind failing[] = {CallKind::SendSP,
                                CallKind::Reset,
                                CallKind::CheckAOReport,
                                CallKind::CheckThreshold,
                                CallKind::DoBatchCheckThreshold,
                                CallKind::SaveDeviceHistory};
    for (CallKind fail_on : failing) {
        SCOPED_TRACE(NameOf(fail_on));
        FailingHost host(fail_on);
        testhost::ScopedDefaultSink scope(&host);
        JX3_50M dev;
        dev.ao_signal_names_ = {"a", "b"};
        dev.ao_signal_values_ = {{"a", 1.0f}, {"b", 2.0f}};
        dev.rule_values_ = Rules(1);
        ASSERT_TRUE(dev.RefreshStatus());
        ASSERT_TRUE(Feed(dev, kRtAnswer));
        ASSERT_TRUE(Feed(dev, kQ1Answer));
        host.Clear();

        StdoutCapture out;
        EXPECT_THROW(Feed(dev, kQ6Answer), std::runtime_error) << "reaches process's caller";
        const bool printed =
            fail_on == CallKind::DoBatchCheckThreshold || fail_on == CallKind::SaveDeviceHistory;
        EXPECT_EQ(out.Take(), printed ? "rvSize is 1\n" : "");

        std::vector<CallKind> expected;
        for (CallKind k : full) {
            expected.push_back(k);
            if (k == fail_on) break;
        }
        EXPECT_EQ(host.Kinds(), expected);
        EXPECT_EQ(dev.rule_values_.size(), 1u) << "the rules are kept for the host";
        EXPECT_TRUE(dev.data_ready_);

        // A cache load ends the same way and passes the exception on.
        host.Clear();
        const Bytes image(123, 0x5A);
        StdoutCapture cache_out;
        EXPECT_THROW(dev.LoadFromCache(image.data(), 123), std::runtime_error);
        cache_out.Take();
        EXPECT_EQ(host.Kinds(), expected);
    }
}

}  // namespace
}  // namespace jx3test
