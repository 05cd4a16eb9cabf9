#include "app/jx3-host/commands/history_cmd.h"

#include <charconv>
#include <cstddef>
#include <cstdint>

#include "common/log.h"
#include "driver/jx3_50m_data.h"
#include "engine/host.h"
#include "model/jx3_50m_readings.h"
#include "model/reading_text.h"
#include "model/record_json.h"

namespace jx3app {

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
    std::string out = "seq,ups,data_id,time,status";
    for (const jx3model::ReadingRow& r : jx3model::kReadings) {
        out += ',';
        out += r.name;
    }
    return out + ",ups.alarm,q1_status,q6_extra";
}

namespace {
// `value` in decimal, at least `width` digits.
void AppendNumber(std::string& out, unsigned long long value, int width) {
    char buf[24];
    char* end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    for (auto n = static_cast<int>(end - buf); n < width; ++n) out += '0';
    out.append(buf, end);
}
}  // namespace

void AppendCsvRow(std::string& out, const jx3store::HistoryRow& row, const jx3model::LowLevels& low,
                  const std::string& ups) {
    const unsigned char* rec = row.record.data();
    // The decimal text of the numbers is built here in place: an export
    // of many rows spent most of its time in formatting calls.
    if (row.seq < 0) out += '-';
    AppendNumber(out,
                 row.seq < 0 ? 0ULL - static_cast<unsigned long long>(row.seq)
                             : static_cast<unsigned long long>(row.seq),
                 1);
    out += ',';
    out += CsvField(ups);
    out += ',';
    AppendNumber(out, static_cast<unsigned long long>(row.data_id), 1);
    out += ',';
    // The stamp as StampText gives it: digits, '-', ':' and a space, so
    // never quoted.
    const unsigned char* s = rec + offsetof(JX3_50M_Data_t, time_stamp);
    AppendNumber(out, static_cast<unsigned>(s[0] | (s[1] << 8)), 4);
    out += '-';
    AppendNumber(out, s[2], 2);
    out += '-';
    AppendNumber(out, s[3], 2);
    out += ' ';
    AppendNumber(out, s[4], 2);
    out += ':';
    AppendNumber(out, s[5], 2);
    out += ':';
    AppendNumber(out, s[6], 2);
    out += ',';
    const jx3model::Annex* annex = row.annex ? &*row.annex : nullptr;
    const jx3model::Snapshot snap = jx3model::DecodeWords(rec, annex, low);
    out += CsvField(snap.status);
    // Each reading's text as Decode gives it, from the record itself; one
    // the UPS did not give is an empty cell.
    for (std::size_t k = 0; k < jx3model::kReadingCount; ++k) {
        out += ',';
        if (annex == nullptr || !annex->Absent(jx3model::kReadingFieldIndex[k]))
            jx3model::AppendTextOf(out, jx3model::kReadings[k], rec);
    }
    out += ',';
    out += CsvField(snap.alarm);
    out += ',';
    out += CsvField(annex != nullptr ? annex->q1_status : "");
    out += ',';
    out += CsvField(annex != nullptr ? annex->q6_extra : "");
}

std::string CsvRow(const jx3store::HistoryRow& row, const jx3model::LowLevels& low,
                   const std::string& ups) {
    std::string out;
    AppendCsvRow(out, row, low, ups);
    return out;
}

namespace {
const std::string kNoName;
}  // namespace

int PrintHistory(const HistoryOptions& o, jx3common::JsonOut& out) {
    // Written 64 kB at a time: a write per row was most of an export's time.
    out.Buffer(64 * 1024);
    bool closed = false;
    if (o.format == HistoryFormat::Csv) closed = !out.Write(CsvHeader());
    jx3model::RecordLineInfo info;
    info.low = o.low;
    std::string line;
    jx3store::HistoryQuery query = o.query;
    query.record_size = sizeof(JX3_50M_Data_t);  // what --last counts
    const auto each = [&](const jx3store::HistoryRow& row) {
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
        info.annex = row.annex ? &*row.annex : nullptr;
        line.clear();  // its storage is kept from row to row
        if (o.format == HistoryFormat::Csv) {
            const auto named = o.names.find(static_cast<uint32_t>(row.data_id));
            AppendCsvRow(line, row, o.low, named != o.names.end() ? named->second : kNoName);
        } else {
            jx3model::AppendRecordLine(line, jx3model::kRecordDataType,
                                       static_cast<uint32_t>(row.data_id), row.record.data(), info);
        }
        closed = !out.Write(line);
    };
    try {
        jx3store::ReadHistoryRows(o.db, query, each);
    } catch (...) {
        out.Flush();  // the rows read before the error are printed
        throw;
    }
    if (!closed) closed = !out.Flush();
    // A write that failed is the caller's to report (out.error()).
    return closed ? 1 : 0;
}

}  // namespace jx3app
