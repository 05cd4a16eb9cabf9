/*
 * Turns stored history rows into output lines, as JSON or CSV. PrintHistory writes the CSV header
 * first if needed, then lets ReadHistoryRows hand it the rows for the query; a row passes a size
 * and a data id check before it is decoded, because both formats read its bytes as a
 * JX3_50M_Data_t. The first failed write ends the output but not the reading.
 */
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
    // A text a,"b" comes out as "a,""b""", with its own quotes doubled.
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}
}  // namespace

// CsvRow has to give its cells in this order, or the columns shift: four fixed ones, the readings,
// then three more.
std::string CsvHeader() {
    std::string out = "seq,data_id,time,status";
    for (const jx3::ReadingRow& r : jx3::kReadings) {
        out += ',';
        out += r.name;
    }
    return out + ",ups.alarm,q1_status,q6_extra";
}

std::string CsvRow(const HistoryRow& row, int charge_low) {
    const unsigned char* rec = row.record.data();
    const jx3::Annex* annex = row.annex ? &*row.annex : nullptr;
    const jx3::Snapshot snap = jx3::Decode(rec, annex, charge_low);
    std::string out = std::to_string(row.seq) + "," + std::to_string(row.data_id) + "," +
                      CsvField(StampText(rec + offsetof(JX3_50M_Data_t, time_stamp))) + "," +
                      CsvField(snap.status);
    // A reading the UPS did not give is an empty cell.
    for (const jx3::ReadingValue& v : snap.readings) {
        out += ',';
        out += v.text;
    }
    out += "," + CsvField(snap.alarm);
    out += "," + CsvField(annex != nullptr ? annex->q1_status : "");
    out += "," + CsvField(annex != nullptr ? annex->q6_extra : "");
    return out;
}

int PrintHistory(const HistoryOptions& o, JsonOut& out) {
    bool closed = false;
    if (o.format == HistoryFormat::Csv) closed = !out.Write(CsvHeader());
    RecordLineInfo info;
    info.charge_low = o.charge_low;
    HistoryQuery query = o.query;
    query.record_size = sizeof(JX3_50M_Data_t);  // what --last counts
    ReadHistoryRows(o.db, query, [&](const HistoryRow& row) {
        // The callback returns nothing that could stop the query, so after a failed write the
        // remaining rows are passed over.
        if (closed) return;
        if (row.record.size() != sizeof(JX3_50M_Data_t)) {
            JX3_LOG_WARN("history row " << row.seq << " holds " << row.record.size()
                                        << " bytes, not a record; skipped");
            return;
        }
        // A negative or larger id would be cut to another id by the cast below; 4294967297 would
        // become 1.
        if (row.data_id < 0 || row.data_id > UINT32_MAX) {
            JX3_LOG_WARN("history row " << row.seq << " has data id " << row.data_id
                                        << ", not a 32-bit data id; skipped");
            return;
        }
        // Set anew for each row: the pointer leads into the row at hand, and null keeps an earlier
        // row's annex from being printed with this one.
        info.annex = row.annex ? &*row.annex : nullptr;
        closed = !out.Write(o.format == HistoryFormat::Csv
                                ? CsvRow(row, o.charge_low)
                                : RecordLine(kRecordDataType, static_cast<uint32_t>(row.data_id),
                                             row.record.data(), info));
    });
    // A write that failed is the caller's to report (out.error()).
    return closed ? 1 : 0;
}

}  // namespace jx3host
