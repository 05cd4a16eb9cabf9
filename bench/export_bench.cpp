// Benchmarks of what the exports build per record and per scrape: the MQTT
// state message of one record, and the Prometheus page of 32 UPSes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/jx3_50m_data.h"
#include "driver/jx3_50m_fields.h"
#include "exports/metrics/exposition.h"
#include "exports/mqtt/mqtt_messages.h"
#include "model/jx3_50m_snapshot.h"

namespace {

// The record of a round of these answers' fields, as the driver stores it.
std::vector<unsigned char> RecordOfAnswers() {
    const char* fields[][18] = {
        {"JX3-5", "V2.10", "50KV", "3P3", "380", "2.25", "192", "27.6", "100", "045"},
        {"229.8", "230.1", "229.9", "031", "50.0", "2.25", "28.5", "00001001"},
        {"230.1", "229.8", "230.2", "49.9", "230.0", "230.1", "229.9", "50.0", "031", "028", "034",
         "272.3", "272.1", "35.0", "100", "000", "00"},
    };
    std::vector<unsigned char> rec(sizeof(JX3_50M_Data_t), 0);
    for (const jx3driver::FieldRow& row : jx3driver::kFields) {
        const char* text = fields[static_cast<int>(row.answer)][row.index];
        jx3driver::StoreField(row, text, std::strlen(text), rec.data());
    }
    return rec;
}

void BM_StateMessage(benchmark::State& state) {
    const std::vector<unsigned char> rec = RecordOfAnswers();
    if (jx3mqtt::RecordMessage(7, 1, rec.data(), jx3model::LowLevels{})
            .find("\"input.voltage\":229.8") == std::string::npos) {
        state.SkipWithError("the message does not hold the record's input voltage");
        return;
    }
    int64_t seq = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            jx3mqtt::RecordMessage(7, seq++, rec.data(), jx3model::LowLevels{}));
}
BENCHMARK(BM_StateMessage);

void BM_MetricsPage(benchmark::State& state) {
    const std::vector<unsigned char> rec = RecordOfAnswers();
    std::vector<jx3metrics::UpsMetrics> upses;
    // The host's one decoding of the record, as the state hands it over.
    const jx3model::Snapshot snap = jx3model::Decode(rec.data(), nullptr, jx3model::LowLevels{});
    for (int64_t k = 0; k < state.range(0); ++k)
        upses.push_back({"jx3-" + std::to_string(k + 1), {}, rec, 1797000000, snap, {}, {}});
    if (jx3metrics::Render(upses, 1797000005)
            .find("ups_input_voltage_volts{ups=\"jx3-1\"} 229.8\n") == std::string::npos) {
        state.SkipWithError("the page does not hold the record's input voltage");
        return;
    }
    // range(1): the readings kept from page to page, as the export keeps
    // them; every UPS's record unchanged since the page before (a UPS
    // scraped more often than its records come).
    jx3metrics::ReadingCache cache;
    jx3metrics::ReadingCache* kept = state.range(1) != 0 ? &cache : nullptr;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string page = jx3metrics::Render(upses, 1797000005, {}, kept);
        bytes += page.size();
        benchmark::DoNotOptimize(page.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MetricsPage)->Args({32, 0})->Args({32, 1})->ArgNames({"upses", "kept"});

}  // namespace

BENCHMARK_MAIN();
