// Benchmarks of the driver's work per poll round, of a cache restore and of
// the settings reader, each with the heap allocations it makes.
//
// Every case runs on the recording host with its recording off, so the host
// answers every call and keeps nothing. std::cout goes to a null buffer
// while a case runs: RoundDone writes its "rvSize is" line every round, and
// a terminal would otherwise be what is measured.
#include <benchmark/benchmark.h>
#include <json/value.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "driver/jx3_50m.h"
#include "testhost/recording_host.h"

namespace {

// Answers of a three-phase 50 kVA unit on mains, as real units send them:
// "(" and the fields, the last field's last byte (which the driver drops),
// then the carriage return; Q6 with the status fields beyond its 17.
const char kRtAnswer[] = "(JX3-5 V2.10 50KV 3P3 380 2.25 192 27.6 100 045\r";
const char kQ1Answer[] = "(229.8 230.1 229.9 031 50.0 2.25 28.5 00001001\r";
const char kQ6Answer[] =
    "(230.1 229.8 230.2 49.9 230.0 230.1 229.9 50.0 031 028 034 272.3 272.1 35.0 100 000 00 "
    "00000000 00000000 11\r";

// Keeps whatever is written to it: nothing.
class NullBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Points std::cout at a null buffer while a benchmark runs. The reporter
// writes its results between runs, after this has put the stream back.
class CoutToNull {
  public:
    CoutToNull() : saved_(std::cout.rdbuf(&null_)) {}
    ~CoutToNull() { std::cout.rdbuf(saved_); }
    CoutToNull(const CoutToNull&) = delete;
    CoutToNull& operator=(const CoutToNull&) = delete;

  private:
    NullBuffer null_;
    std::streambuf* saved_;
};

struct Chunk {
    unsigned char* data;
    unsigned int len;
};

// The answers of a round, one per poll command, each cut into chunks of `size` bytes as a
// serial read would hand them over (0: each answer in one chunk).
class Line {
  public:
    explicit Line(unsigned int size) : text_{kRtAnswer, kQ1Answer, kQ6Answer} {
        for (std::size_t a = 0; a < jx3driver::kPollCommandCount; ++a) {
            auto* p = reinterpret_cast<unsigned char*>(&text_[a][0]);
            const auto n = static_cast<unsigned int>(text_[a].size());
            const unsigned int step = size == 0 ? n : size;
            for (unsigned int at = 0; at < n; at += step)
                answers[a].push_back(Chunk{p + at, n - at < step ? n - at : step});
        }
    }
    // The chunks point into text_.
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    std::size_t Bytes() const {
        std::size_t n = 0;
        for (const std::string& t : text_) n += t.size();
        return n;
    }

    std::vector<Chunk> answers[jx3driver::kPollCommandCount];

  private:
    std::string text_[jx3driver::kPollCommandCount];
};

// A driver on the recording host, with the analog signals a host would have
// configured for it, so the round's report and threshold checks run.
struct Rig {
    Rig() {
        host.recording = false;
        testhost::ScopedDefaultSink scope(&host);
        dev.reset(new JX3_50M);
        dev->data_id_ = 50001;
        static const char* const kSignals[] = {"in_volt_a",  "in_volt_b",  "in_volt_c",
                                               "out_volt_a", "out_volt_b", "out_volt_c",
                                               "load_pct",   "batt_volt"};
        float v = 220.0f;
        for (const char* s : kSignals) {
            dev->ao_signal_names_.emplace_back(s);
            dev->ao_signal_values_[s] = v;
            v += 1.5f;
        }
    }
    testhost::RecordingHost host;
    std::unique_ptr<JX3_50M> dev;
};

// One poll round; true when it ran to its RoundDone.
bool Round(JX3_50M& dev, const Line& line) {
    dev.RefreshStatus();
    bool going = true;
    for (const std::vector<Chunk>& answer : line.answers) {
        if (!going) return false;
        for (const Chunk& c : answer) going = dev.process(c.data, c.len);
    }
    return !going;
}

// Allocations from `before` to now, as counters per iteration.
void ReportAllocations(benchmark::State& state, const bench::AllocCount& before) {
    const bench::AllocCount after = bench::AllocationsSoFar();
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(after.calls - before.calls),
                                                  benchmark::Counter::kAvgIterations);
    state.counters["alloc_bytes"] = benchmark::Counter(
        static_cast<double>(after.bytes - before.bytes), benchmark::Counter::kAvgIterations);
}

// Whether the record holds what the line said; a benchmark of a round that
// stores nothing would measure the wrong thing.
bool RecordHoldsAnswers(const JX3_50M_Data_t& r) {
    return std::memcmp(r.rt_field0_text, "JX3-5", 5) == 0 && r.rt_field4 == 380 &&
           r.rt_field5_x100 == 225 && r.q1_field0_x10 == 2298 && r.q1_field3_x10 == 310 &&
           r.q1_field7_char0 == '0' && r.q6_field11_x10 == 2723 && r.q6_field14 == 100 &&
           r.q6_field16_char0 == '0' && r.q6_field16_char1 == '0';
}

void BM_Round(benchmark::State& state, unsigned int chunk) {
    CoutToNull quiet;
    Rig rig;
    const Line line(chunk);
    // Steady state: the first round meets the time zone and the streams.
    if (!Round(*rig.dev, line) || !RecordHoldsAnswers(rig.dev->data_)) {
        state.SkipWithError("the round did not complete with the answers stored");
        return;
    }
    bool ok = true;
    const bench::AllocCount before = bench::AllocationsSoFar();
    for (auto _ : state) ok = Round(*rig.dev, line) && ok;
    ReportAllocations(state, before);
    if (!ok) state.SkipWithError("a round did not complete");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.Bytes()));
}
BENCHMARK_CAPTURE(BM_Round, one_chunk, 0u);
BENCHMARK_CAPTURE(BM_Round, chunks_16, 16u);
BENCHMARK_CAPTURE(BM_Round, one_byte, 1u);

// The least any receiver does with the same bytes in the same chunks: find
// each carriage return and copy what comes before it into a buffer.
void BM_Baseline(benchmark::State& state, unsigned int chunk) {
    const Line line(chunk);
    unsigned char buf[ZRNSPDevice::kRecvBufSize];
    std::size_t held = 0;
    const bench::AllocCount before = bench::AllocationsSoFar();
    for (auto _ : state) {
        for (const auto& answer : line.answers) {
            for (const Chunk& c : answer) {
                const void* cr = std::memchr(c.data, '\r', c.len);
                const std::size_t n =
                    cr == nullptr ? c.len : static_cast<const unsigned char*>(cr) - c.data;
                std::memcpy(buf + held, c.data, n);
                held = cr == nullptr ? held + n : 0;
                benchmark::DoNotOptimize(buf);
            }
        }
        benchmark::ClobberMemory();
    }
    ReportAllocations(state, before);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.Bytes()));
}
BENCHMARK_CAPTURE(BM_Baseline, one_chunk, 0u);
BENCHMARK_CAPTURE(BM_Baseline, chunks_16, 16u);
BENCHMARK_CAPTURE(BM_Baseline, one_byte, 1u);

// A record restored from the host's cache, which closes a round at once.
void BM_LoadFromCache(benchmark::State& state) {
    CoutToNull quiet;
    Rig rig;
    const Line line(0);
    if (!Round(*rig.dev, line)) {
        state.SkipWithError("the round did not complete");
        return;
    }
    unsigned char cached[sizeof(JX3_50M_Data_t)];
    std::memcpy(cached, &rig.dev->data_, sizeof(cached));
    int taken = 1;
    const bench::AllocCount before = bench::AllocationsSoFar();
    for (auto _ : state) taken &= rig.dev->LoadFromCache(cached, sizeof(cached));
    ReportAllocations(state, before);
    if (taken != 1) state.SkipWithError("the cached record was refused");
}
BENCHMARK(BM_LoadFromCache);

// A mobile-mode settings document with `count` fully described signals.
Json::Value MobileSettings(int count) {
    Json::Value doc(Json::objectValue);
    doc["appSetting"]["b_mode"] = 3;
    doc["appSetting"]["poll_ms"] = 1000;
    Json::Value& signals = doc["thresholdSetting"];
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i + 1);
        Json::Value& s = signals["ups_ai_" + std::string(n.size() < 2 ? "0" : "") + n];
        s["SignalName"] = "UPS analog signal " + n;
        s["NMAlarmID"] = "0" + std::to_string(418000 + i);
        s["ID"] = std::to_string(5035000 + i);
        s["SignalNumber"] = i + 1;
        s["level"] = 2;
        s["value"] = 250.0;
    }
    return doc;
}

void BM_InitSetting(benchmark::State& state) {
    CoutToNull quiet;
    Rig rig;
    const auto count = static_cast<int>(state.range(0));
    const Json::Value doc = MobileSettings(count);
    rig.dev->InitSetting(doc);
    if (rig.dev->b_mode_ != 3 || rig.dev->alarm_id_map_.size() != static_cast<std::size_t>(count)) {
        state.SkipWithError("the settings were not read in mobile mode");
        return;
    }
    const bench::AllocCount before = bench::AllocationsSoFar();
    for (auto _ : state) benchmark::DoNotOptimize(rig.dev->InitSetting(doc));
    ReportAllocations(state, before);
}
BENCHMARK(BM_InitSetting)->Arg(50)->ArgName("signals");

}  // namespace

BENCHMARK_MAIN();
