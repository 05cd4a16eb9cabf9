// `jx3-host history`: stored records as JSON lines or CSV.
#pragma once

#include <string>

#include "model/jx3_50m_readings.h"
#include "store/store_read.h"

namespace jx3host {

class JsonOut;

enum class HistoryFormat { Json, Csv };

struct HistoryOptions {
    std::string db = "jx3-host.db";
    HistoryQuery query;
    HistoryFormat format = HistoryFormat::Json;
    jx3::LowLevels low;  // the low-battery levels, for the status
};

// The CSV header: seq,data_id,time,status and then every reading's name.
std::string CsvHeader();
// One CSV row of a history row holding a whole record.
std::string CsvRow(const HistoryRow& row, const jx3::LowLevels& low);
// The same appended to `out`.
void AppendCsvRow(std::string& out, const HistoryRow& row, const jx3::LowLevels& low);

// Prints the rows; the exit status. Errors reading the database throw.
int PrintHistory(const HistoryOptions& options, JsonOut& out);

}  // namespace jx3host
