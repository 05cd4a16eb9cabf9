#include "app/jx3-host/commands/status_cmd.h"

#include <signal.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "common/time_text.h"
#include "driver/jx3_50m_data.h"
#include "engine/host.h"
#include "engine/naming.h"
#include "engine/ups_states.h"
#include "model/jx3_50m_readings.h"
#include "model/jx3_50m_snapshot.h"
#include "model/record_json.h"
#include "store/store_state_file.h"

namespace jx3app {

std::vector<std::string> StatusLines(const jx3store::LatestRecord& l, const std::string& label,
                                     const jx3model::LowLevels& low, double interval,
                                     std::time_t now) {
    std::vector<std::string> out;
    out.push_back(label);
    if (!l.cached) {
        out.push_back("record: none");
    } else if (l.cached->record.size() != sizeof(JX3_50M_Data_t) ||
               l.cached->data_type != jx3model::kRecordDataType) {
        out.push_back("record: " + std::to_string(l.cached->record.size()) +
                      " bytes of data type " + std::to_string(l.cached->data_type) +
                      ", not a record this host decodes (saved at " + l.cached->saved_at + ")");
    } else {
        const unsigned char* rec = l.cached->record.data();
        const std::string stamp = jx3model::StampText(rec + offsetof(JX3_50M_Data_t, time_stamp));
        out.push_back("time: " + stamp);
        std::optional<std::time_t> at = jx3common::LocalSecondsOf(stamp);
        if (!at) at = jx3common::LocalSecondsOf(l.cached->saved_at);
        if (at) out.push_back("age: " + jx3common::AgeText(static_cast<int64_t>(now - *at)));
        const jx3model::Annex* annex = l.cached->annex ? &*l.cached->annex : nullptr;
        // The state by the rules the running host's exports follow: stale
        // three intervals after the record, ALARM while an alarm is raised.
        // Whether the port is open is the running host's to know.
        jx3engine::StateConfig config;
        config.interval = interval;
        config.low = low;
        jx3engine::UpsStates states(config, nullptr);
        jx3engine::UpsInfo info;
        info.data_id = l.data_id;
        const auto steady = jx3engine::Clock::now();
        states.SetUpses({info});
        states.PortState(info, true, steady);
        jx3engine::PublishedRecord pub;
        pub.record = l.cached->record;
        pub.annex = l.cached->annex;
        pub.restored = true;
        pub.unix_time = at.value_or(0);
        std::vector<jx3engine::ThresholdAlarm> alarms;
        for (const jx3model::AlarmRow& a : l.raised) {
            jx3engine::ThresholdAlarm t;
            t.signal = a.signal;
            const jx3model::ReadingRow* r = jx3model::ReadingByMember(a.field);
            t.reading = r != nullptr ? r->name : a.field;
            t.below = a.direction == "below";
            t.threshold = a.threshold;
            t.raised = true;
            alarms.push_back(std::move(t));
        }
        states.Published(info, pub, std::move(alarms), steady, now);
        const jx3engine::UpsState& state = *states.Find(l.data_id);
        const jx3model::Snapshot& snap = state.snapshot;
        out.push_back(state.fresh ? std::string("state: current")
                                  : "state: stale (" + state.stale_why + ")");
        out.push_back("ups.status: " +
                      (state.status.empty() ? std::string("unknown") : state.status));
        if (!state.alarm.empty()) out.push_back("ups.alarm: " + state.alarm);
        if (!snap.beeper.empty()) out.push_back("ups.beeper.status: " + snap.beeper);
        for (const jx3model::ReadingValue& v : snap.readings)
            out.push_back(std::string(v.row->name) + ": " +
                          (v.present ? v.text + " " + v.row->unit : std::string("n/a")));
        if (annex != nullptr) {
            if (!annex->q1_status.empty()) out.push_back("q1 status bits: " + annex->q1_status);
            if (!annex->q6_extra.empty()) out.push_back("q6 extra fields: " + annex->q6_extra);
        }
    }
    if (l.raised.empty()) out.push_back("alarms: none");
    for (const jx3model::AlarmRow& a : l.raised)
        out.push_back("alarm: " + jx3model::AlarmSummary(a));
    return out;
}

std::optional<std::string> StoreLine(const std::optional<jx3store::StoredState>& st, bool alive) {
    if (!st || !st->running || !alive) return std::nullopt;
    const jx3store::StoreState& s = st->state;
    if (s.damaged)
        return "database: damaged (" + s.check + "): nothing is written to it, " +
               std::to_string(s.held) + " records waiting in memory, " + std::to_string(s.dropped) +
               " dropped; to recover, move it aside with its -wal and -shm files (see "
               "docs/storage.md)";
    if (s.checking && !s.failing)
        return "database writes: waiting for the integrity check of the file, " +
               std::to_string(s.held) + " records waiting in memory";
    if (s.failing)
        return "database writes: failing since " + jx3common::LocalTimeTextOf(st->failing_since) +
               " (" + s.error + "): " + std::to_string(s.held) + " records waiting in memory, " +
               std::to_string(s.dropped) + " dropped, " + std::to_string(s.failures) +
               " failed writes";
    return "database writes: succeed (" + std::to_string(s.failures) + " failed writes and " +
           std::to_string(s.dropped) + " records dropped since the host started)";
}

int PrintStatus(const std::string& db, const StatusChoice& choice, const jx3model::LowLevels& low,
                double interval, jx3common::JsonOut& out) {
    const std::optional<uint32_t>& data_id = choice.data_id;
    // What the running host says of its writes: while the disk is full the
    // records below are older than the host's own.
    const std::optional<jx3store::StoredState> stored =
        jx3store::ReadStateFile(jx3store::StateFilePath(db));
    const bool alive =
        stored && (::kill(static_cast<pid_t>(stored->pid), 0) == 0 || errno == EPERM);
    if (const auto line = StoreLine(stored, alive)) {
        if (!out.Write(*line) || !out.Write("")) return 0;
    }
    // A UPS retired from the configuration keeps its rows until forgotten;
    // it is not one the site watches, so only --all shows it.
    std::vector<jx3store::LatestRecord> all;
    std::size_t retired = 0;
    for (jx3store::LatestRecord& l : jx3store::ReadLatest(db, data_id)) {
        if (choice.all || data_id || choice.names.count(l.data_id) != 0)
            all.push_back(std::move(l));
        else
            ++retired;
    }
    if (all.empty()) {
        std::fprintf(stderr, "jx3-host: no record in %s%s%s\n", db.c_str(),
                     data_id ? (" for data id " + std::to_string(*data_id)).c_str() : "",
                     retired != 0 ? (" of a configured UPS (" + std::to_string(retired) +
                                     " not configured: status --all shows them)")
                                        .c_str()
                                  : "");
        return 1;
    }
    const std::time_t now = std::time(nullptr);
    bool first = true;
    for (const jx3store::LatestRecord& l : all) {
        if (!first && !out.Write("")) return 0;
        first = false;
        const auto named = choice.names.find(l.data_id);
        const std::string label =
            named != choice.names.end()
                ? jx3engine::UpsLabel(named->second, l.data_id)
                : "data id " + std::to_string(l.data_id) + " (not configured)";
        for (const std::string& line : StatusLines(l, label, low, interval, now))
            if (!out.Write(line)) return 0;
    }
    return 0;
}

}  // namespace jx3app
