#include "hostapp/history_cmd.h"

#include <cstddef>
#include <cstdint>

#include "hostapp/bench_host.h"
#include "hostapp/log.h"
#include "hostapp/record_json.h"
#include "ups/jx3_50m_data.h"
#include "ups/jx3_50m_readings.h"

namespace jx3host {

namespace {
// Quoted only when it has to be; the texts here (times, statuses) never
// hold a separator, so this is for safety, not for show.
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}
}  // namespace

std::string CsvHeader() {
    std::string out = "seq,data_id,time,status";
    for (const jx3::ReadingRow& r : jx3::kReadings) {
        out += ',';
        out += r.name;
    }
    return out;
}

std::string CsvRow(const HistoryRow& row, int charge_low) {
    const unsigned char* rec = row.record.data();
    std::string out = std::to_string(row.seq) + "," + std::to_string(row.data_id) + "," +
                      CsvField(StampText(rec + offsetof(JX3_50M_Data_t, time_stamp))) + "," +
                      CsvField(jx3::UpsStatus(rec, charge_low));
    for (const jx3::ReadingRow& r : jx3::kReadings) {
        out += ',';
        out += jx3::TextOf(r, rec);
    }
    return out;
}

int PrintHistory(const HistoryOptions& o, JsonOut& out) {
    // Written 64 kB at a time: a write per row was most of an export's time.
    out.Buffer(64 * 1024);
    bool closed = false;
    if (o.format == HistoryFormat::Csv) closed = !out.Write(CsvHeader());
    RecordLineInfo info;
    info.charge_low = o.charge_low;
    HistoryQuery query = o.query;
    query.record_size = sizeof(JX3_50M_Data_t);  // what --last counts
    ReadHistoryRows(o.db, query, [&](const HistoryRow& row) {
        if (closed) return;
        if (row.record.size() != sizeof(JX3_50M_Data_t)) {
            JX3_LOG_WARN("history row " << row.seq << " holds " << row.record.size()
                                        << " bytes, not a record; skipped");
            return;
        }
        if (row.data_id < 0 || row.data_id > UINT32_MAX) {
            JX3_LOG_WARN("history row " << row.seq << " has data id " << row.data_id
                                        << ", not a 32-bit data id; skipped");
            return;
        }
        closed = !out.Write(o.format == HistoryFormat::Csv
                                ? CsvRow(row, o.charge_low)
                                : RecordLine(kRecordDataType, static_cast<uint32_t>(row.data_id),
                                             row.record.data(), info));
    });
    if (!closed) closed = !out.Flush();
    // A write that failed is the caller's to report (out.error()).
    return closed ? 1 : 0;
}

}  // namespace jx3host
