// `jx3-host history`: stored records as JSON lines or CSV.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "model/jx3_50m_readings.h"
#include "store/store_read.h"

namespace jx3common {
class JsonOut;
}  // namespace jx3common

namespace jx3app {

enum class HistoryFormat { Json, Csv };

struct HistoryOptions {
    std::string db = "jx3-host.db";
    jx3store::HistoryQuery query;
    HistoryFormat format = HistoryFormat::Json;
    jx3model::LowLevels low;  // the low-battery levels, for the status
    // The configured UPSes' names by data id: the CSV's ups column ("" for
    // a UPS not configured now). A JSON line stays the host's own line of
    // the record, which names the UPS by its data id.
    std::map<uint32_t, std::string> names;
};

// The CSV header: seq,ups,data_id,time,status and then every reading's name.
std::string CsvHeader();
// One CSV row of a history row holding a whole record; `ups` its UPS's name.
std::string CsvRow(const jx3store::HistoryRow& row, const jx3model::LowLevels& low,
                   const std::string& ups = "");
// The same appended to `out`.
void AppendCsvRow(std::string& out, const jx3store::HistoryRow& row, const jx3model::LowLevels& low,
                  const std::string& ups = "");

// Prints the rows; the exit status. Errors reading the database throw.
int PrintHistory(const HistoryOptions& options, jx3common::JsonOut& out);

}  // namespace jx3app
