#include "engine/self_test.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/time_text.h"
#include "driver/jx3_50m_commands.h"
#include "engine/naming.h"
#include "engine/serial_line.h"

namespace jx3engine {

namespace {

constexpr int kMostDays = 365;

bool Bit(const StatusBits& bits, jx3driver::Q1Bit b) {
    return bits[static_cast<std::size_t>(b)];
}

// Two digits from `s` at `at`, or -1.
int TwoDigits(const std::string& s, std::size_t at) {
    if (s.size() < at + 2 || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9')
        return -1;
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

std::optional<int> ClockOf(const std::string& s) {
    if (s.size() != 5 && s.size() != 8) return std::nullopt;
    if (s[2] != ':' || (s.size() == 8 && s[5] != ':')) return std::nullopt;
    const int h = TwoDigits(s, 0);
    const int m = TwoDigits(s, 3);
    const int sec = s.size() == 8 ? TwoDigits(s, 6) : 0;
    if (h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59) return std::nullopt;
    return h * 3600 + m * 60 + sec;
}

bool IsStart(const jx3driver::UpsCommandRow& row) {
    return row.bit == jx3driver::Q1Bit::SelfTest && row.confirm == jx3driver::Confirm::Set;
}
bool IsStop(const jx3driver::UpsCommandRow& row) {
    return row.bit == jx3driver::Q1Bit::SelfTest && row.confirm == jx3driver::Confirm::Clear;
}

std::string Volts(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f V", v);
    return buf;
}

}  // namespace

SelfTestConfig ParseSelfTestConfig(const Json::Value& v) {
    if (!v.isObject())
        throw SelfTestConfigError(
            "",
            "must be an object, e.g. {\"every-days\": 14, \"at\": \"03:30\", \"kind\": "
            "\"quick\"}");
    SelfTestConfig c;
    for (const std::string& key : v.getMemberNames())
        if (key != "every-days" && key != "at" && key != "kind" && key != "warn-drop")
            throw SelfTestConfigError(
                key, "unknown key \"" + key + "\" (known: every-days, at, kind, warn-drop)", true);
    if (v.isMember("every-days")) {
        const Json::Value& d = v["every-days"];
        if (!d.isIntegral() || d.asLargestInt() < 1 || d.asLargestInt() > kMostDays)
            throw SelfTestConfigError("every-days",
                                      "every-days must be a whole number of days "
                                      "from 1 to " +
                                          std::to_string(kMostDays));
        c.every_days = d.asInt();
    }
    if (v.isMember("at")) {
        const Json::Value& at = v["at"];
        const std::optional<int> s = at.isString() ? ClockOf(at.asString()) : std::nullopt;
        if (!s)
            throw SelfTestConfigError(
                "at",
                "at must be a local time of day \"HH:MM\" or \"HH:MM:SS\" (00:00 to 23:59:59)");
        c.at = *s;
    }
    if (v.isMember("kind")) {
        const Json::Value& k = v["kind"];
        if (!k.isString() || (k.asString() != "quick" && k.asString() != "deep"))
            throw SelfTestConfigError("kind", "kind must be \"quick\" or \"deep\"");
        c.kind = k.asString();
    }
    if (v.isMember("warn-drop")) {
        const Json::Value& w = v["warn-drop"];
        if (!w.isNumeric() || !(w.asDouble() > 0.0 && w.asDouble() < 100.0))
            throw SelfTestConfigError("warn-drop",
                                      "warn-drop must be a percent above 0 and below 100");
        c.warn_drop = w.asDouble();
    }
    if (c.every_days == 0 && (v.isMember("at") || v.isMember("kind")))
        throw SelfTestConfigError(v.isMember("at") ? "at" : "kind",
                                  "a schedule needs every-days (at and kind say when and "
                                  "which test)");
    return c;
}

std::string ClockText(int s) {
    char buf[16];
    if (s % 60 == 0) {
        std::snprintf(buf, sizeof buf, "%02d:%02d", s / 3600, s / 60 % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
    }
    return buf;
}

std::time_t LocalAt(std::time_t t, int days, int at) {
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_mday += days;
    tm.tm_hour = at / 3600;
    tm.tm_min = at / 60 % 60;
    tm.tm_sec = at % 60;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::time_t NextDue(const SelfTestConfig& c, std::time_t last_run, std::time_t since) {
    if (last_run != 0) return LocalAt(last_run, c.every_days, c.at);
    const std::time_t today = LocalAt(since, 0, c.at);
    return today >= since ? today : LocalAt(since, 1, c.at);
}

std::time_t NextSlot(const SelfTestConfig& c, std::time_t now) {
    const std::time_t today = LocalAt(now, 0, c.at);
    if (today > now) return today;
    // Two days on from a skipped hour's normalised time can still be one
    // day on; step until it is ahead.
    for (int d = 1; d <= 3; ++d) {
        const std::time_t t = LocalAt(now, d, c.at);
        if (t > now) return t;
    }
    return now + 86400;
}

// --- the tracker --------------------------------------------------------------

void SelfTestTracker::Restore(const SelfTestStatus& s) {
    status_ = s;
    deep_ = s.command == "test.battery.start.deep";
    unwatched_ = running();
    seen_up_ = false;
    start_id_ = 0;
}

void SelfTestTracker::Begin(std::time_t at, const std::string& command, uint64_t id) {
    status_ = SelfTestStatus{};
    status_.result = SelfTestResult::InProgress;
    status_.started = at;
    status_.command = command;
    start_id_ = id;
    seen_up_ = unwatched_ = false;
    deep_ = command == "test.battery.start.deep";
    failed_ = low_ = utility_ = false;
    stopped_.clear();
    before_ = last_;
    lowest_.reset();
}

void SelfTestTracker::End(SelfTestResult r, std::string detail, std::time_t at) {
    status_.result = r;
    status_.detail = std::move(detail);
    status_.ended = at;
    start_id_ = 0;
    seen_up_ = unwatched_ = false;
    stopped_.clear();
}

bool SelfTestTracker::OnCommand(const CommandEvent& e) {
    const jx3driver::UpsCommandRow* row = jx3driver::UpsCommandNamed(e.request.command);
    if (row == nullptr) return false;
    if (IsStart(*row)) {
        // A second start while one runs changes nothing of the one running.
        if (running() && e.id != start_id_) return false;
        switch (e.outcome) {
            case CommandOutcome::Taken:
                Begin(e.at, e.request.command, e.id);
                return true;
            case CommandOutcome::Confirmed:
                if (running()) {
                    seen_up_ = true;
                    return false;
                }
                Begin(e.at, e.request.command, e.id);
                seen_up_ = true;
                return true;
            case CommandOutcome::NotConfirmed:
                if (!running() || seen_up_) return false;
                // The queue's words say why: within its records, or the
                // port failed first.
                End(SelfTestResult::Error,
                    "the UPS took " + e.request.command + " but its test bit did not come up (" +
                        e.detail + ")",
                    e.at);
                return true;
            // No test began: the refusal is the command's outcome (its
            // asker and the log hear it), the last test's result stays.
            case CommandOutcome::RefusedByUps:
            case CommandOutcome::Dropped:
                return false;
        }
        return false;
    }
    if (IsStop(*row) && running() && e.outcome != CommandOutcome::Taken &&
        e.outcome != CommandOutcome::Confirmed) {
        // The stop did not take: the test runs on, to its own end.
        stopped_.clear();
        return false;
    }
    if (IsStop(*row) && running()) {
        if (stopped_.empty())
            stopped_ = "stopped by " + e.request.command + " from " +
                       (e.request.who.empty() ? "(no user)" : Printable(e.request.who)) + " at " +
                       Printable(e.request.where);
        if (e.outcome == CommandOutcome::Confirmed) {
            End(SelfTestResult::Aborted, stopped_, e.at);
            return true;
        }
    }
    return false;
}

bool SelfTestTracker::OnRecord(const StatusBits& bits, const jx3model::Snapshot& snap,
                               std::time_t at) {
    const jx3model::ReadingValue* v = snap.Present("battery.voltage");
    const std::optional<double> volts =
        v != nullptr ? std::optional<double>(v->value) : std::nullopt;
    const bool testing = Bit(bits, jx3driver::Q1Bit::SelfTest);
    bool changed = false;
    if (testing) {
        if (!running()) {
            // Begun without a command of the host's: the front panel, or
            // before the host started.
            Begin(at, "", 0);
            changed = true;
        }
        seen_up_ = true;
    }
    if (running() && (testing || seen_up_ || unwatched_)) {
        failed_ = failed_ || Bit(bits, jx3driver::Q1Bit::UpsFailed);
        low_ = low_ || Bit(bits, jx3driver::Q1Bit::BatteryLow);
        utility_ = utility_ || Bit(bits, jx3driver::Q1Bit::UtilityFail);
        if (volts && testing) lowest_ = lowest_ ? std::min(*lowest_, *volts) : *volts;
    }
    if (!testing && running() && (seen_up_ || unwatched_)) {
        Finish(at);
        changed = true;
    }
    if (!testing && !running()) last_ = volts;
    return changed;
}

void SelfTestTracker::Finish(std::time_t at) {
    if (unwatched_ && !seen_up_) {
        End(SelfTestResult::Warning,
            "the test ended while the host was stopped: its outcome was not seen", at);
        return;
    }
    if (failed_) {
        End(SelfTestResult::Error,
            "the UPS reported a failure (its UPS failed bit) during the test", at);
        return;
    }
    if (!stopped_.empty()) {
        End(SelfTestResult::Aborted, stopped_, at);
        return;
    }
    if (utility_) {
        End(SelfTestResult::Aborted, "the utility failed during the test", at);
        return;
    }
    // A deep test runs the battery down on purpose: low and a falling
    // voltage are its course, not a warning.
    if (!deep_ && low_) {
        End(SelfTestResult::Warning, "the battery went low during the test", at);
        return;
    }
    if (!deep_ && before_ && lowest_ && *before_ > 0.0 &&
        *lowest_ < *before_ * (1.0 - warn_drop_ / 100.0)) {
        const double drop = (1.0 - *lowest_ / *before_) * 100.0;
        char pct[96];
        std::snprintf(pct, sizeof pct, " (%.0f %% down, more than the %g %% allowed)",
                      std::floor(drop), warn_drop_);
        End(SelfTestResult::Warning,
            "battery.voltage fell to " + Volts(*lowest_) + " from " + Volts(*before_) +
                " before the test" + pct,
            at);
        return;
    }
    End(SelfTestResult::Passed, "", at);
}

// --- the file -------------------------------------------------------------------

std::string SelfTestFilePath(const std::string& db) {
    return db + "-selftest";
}

std::optional<SelfTestResult> SelfTestResultOf(const std::string& text) {
    for (const SelfTestResult r :
         {SelfTestResult::NoTest, SelfTestResult::InProgress, SelfTestResult::Passed,
          SelfTestResult::Warning, SelfTestResult::Error, SelfTestResult::Aborted})
        if (text == SelfTestResultText(r)) return r;
    return std::nullopt;
}

std::map<uint32_t, SelfTestSaved> ReadSelfTestFile(const std::string& path) {
    std::map<uint32_t, SelfTestSaved> out;
    std::ifstream in(path);
    if (!in) {
        if (errno == ENOENT) return out;
        throw std::runtime_error(path + ": cannot read: " + std::strerror(errno));
    }
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errs;
    if (!Json::parseFromStream(builder, in, &root, &errs) || !root.isObject() ||
        !root["upses"].isObject())
        throw std::runtime_error(path + ": not a self-test file of this host");
    const Json::Value& upses = root["upses"];
    for (const std::string& key : upses.getMemberNames()) {
        const Json::Value& u = upses[key];
        char* end = nullptr;
        const unsigned long id = std::strtoul(key.c_str(), &end, 10);
        if (key.empty() || *end != '\0' || id > UINT32_MAX || !u.isObject()) continue;
        SelfTestSaved s;
        const std::optional<SelfTestResult> r = SelfTestResultOf(u["result"].asString());
        if (!r) continue;
        s.status.result = *r;
        s.status.detail = u["detail"].asString();
        s.status.command = u["command"].asString();
        s.status.started = static_cast<std::time_t>(u["started"].asLargestInt());
        s.status.ended = static_cast<std::time_t>(u["ended"].asLargestInt());
        s.last_run = static_cast<std::time_t>(u["last-run"].asLargestInt());
        s.since = static_cast<std::time_t>(u["since"].asLargestInt());
        out[static_cast<uint32_t>(id)] = s;
    }
    return out;
}

void WriteSelfTestFile(const std::string& path, const std::map<uint32_t, SelfTestSaved>& all) {
    Json::Value root(Json::objectValue);
    Json::Value& upses = root["upses"] = Json::Value(Json::objectValue);
    for (const auto& [id, s] : all) {
        Json::Value u(Json::objectValue);
        u["result"] = SelfTestResultText(s.status.result);
        u["detail"] = s.status.detail;
        u["command"] = s.status.command;
        u["started"] = static_cast<Json::Int64>(s.status.started);
        u["ended"] = static_cast<Json::Int64>(s.status.ended);
        u["last-run"] = static_cast<Json::Int64>(s.last_run);
        u["since"] = static_cast<Json::Int64>(s.since);
        upses[std::to_string(id)] = u;
    }
    Json::StreamWriterBuilder w;
    w["indentation"] = " ";
    const std::string text = Json::writeString(w, root) + "\n";
    const std::string tmp = path + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(tmp + ": cannot write: " + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw std::runtime_error(tmp + ": cannot write: " + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // Whole or not at all: a crash leaves the old file or the new one.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error(tmp + ": cannot write: " + std::strerror(err));
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error(path + ": cannot replace: " + std::strerror(err));
    }
}

}  // namespace jx3engine

// --- the book --------------------------------------------------------------------

namespace jx3engine {

class SelfTestBook::FileWriter {
  public:
    explicit FileWriter(std::string path) : path_(std::move(path)), thread_([this] { Run(); }) {}
    ~FileWriter() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void Put(std::map<uint32_t, SelfTestSaved> all) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ = std::move(all);
            has_pending_ = true;
        }
        cv_.notify_all();
    }
    void Flush() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !has_pending_ && !writing_; });
    }
    // The last write's failure ("" none), to be logged by the loop.
    std::string error() {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

  private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return has_pending_ || stop_; });
            if (!has_pending_) return;  // stopping with nothing left
            std::map<uint32_t, SelfTestSaved> all = std::move(pending_);
            has_pending_ = false;
            writing_ = true;
            lock.unlock();
            std::string error;
            try {
                WriteSelfTestFile(path_, all);
            } catch (const std::exception& e) {
                error = e.what();
            }
            lock.lock();
            writing_ = false;
            error_ = error;
            cv_.notify_all();
        }
    }

    const std::string path_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<uint32_t, SelfTestSaved> pending_;
    bool has_pending_ = false;
    bool writing_ = false;
    bool stop_ = false;
    std::string error_;
    std::thread thread_;  // last: it starts once the rest is there
};

SelfTestBook::SelfTestBook(Hooks hooks) : hooks_(std::move(hooks)) {}

SelfTestBook::~SelfTestBook() = default;

void SelfTestBook::Flush() {
    if (writer_) writer_->Flush();
}

void SelfTestBook::Start(const std::vector<UpsInfo>& upses,
                         const std::vector<SelfTestConfig>& configs, const std::string& file,
                         std::time_t now) {
    file_ = file;
    std::map<uint32_t, SelfTestSaved> saved;
    if (!file_.empty()) {
        try {
            saved = ReadSelfTestFile(file_);
        } catch (const std::exception& e) {
            // The status starts afresh; the file is written anew.
            JX3_LOG_WARN(e.what() << "; the self-tests' status starts afresh");
        }
    }
    units_.clear();
    for (std::size_t k = 0; k < upses.size(); ++k) {
        Unit u;
        u.info = upses[k];
        if (k < configs.size()) u.config = configs[k];
        u.tracker.set_warn_drop(u.config.warn_drop);
        const auto it = saved.find(u.info.data_id);
        if (it != saved.end()) {
            u.tracker.Restore(it->second.status);
            u.last_run = it->second.last_run;
            u.since = it->second.since;
        }
        if (u.config.every_days == 0) {
            // A schedule taken out starts afresh when it comes back: not
            // with a catch-up for all the time it was off.
            u.last_run = u.since = 0;
        } else if (u.since == 0) {
            u.since = now;
        }
        if (u.config.every_days > 0)
            JX3_LOG(UpsLabel(u.info.name, u.info.data_id)
                    << ": self-test (" << u.config.kind << ") every " << u.config.every_days
                    << (u.config.every_days == 1 ? " day" : " days") << " at "
                    << ClockText(u.config.at) << ", next due at "
                    << jx3common::LocalTimeTextOf(NextDue(u.config, u.last_run, u.since)));
        units_.push_back(std::move(u));
    }
    Save();
}

SelfTestBook::Unit* SelfTestBook::Find(uint32_t data_id) {
    for (Unit& u : units_)
        if (u.info.data_id == data_id) return &u;
    return nullptr;
}

std::optional<SelfTestStatus> SelfTestBook::Status(uint32_t data_id) const {
    for (const Unit& u : units_)
        if (u.info.data_id == data_id) return u.tracker.status();
    return std::nullopt;
}

bool SelfTestBook::scheduled() const {
    for (const Unit& u : units_)
        if (u.config.every_days > 0) return true;
    return false;
}

void SelfTestBook::Changed(Unit& u) {
    const SelfTestStatus& s = u.tracker.status();
    const std::string label = UpsLabel(u.info.name, u.info.data_id);
    const std::string what =
        std::string("self-test") + (s.command.empty() ? "" : " (" + s.command + ")") + ": " +
        SelfTestResultText(s.result) + (s.detail.empty() ? "" : ", " + s.detail);
    if (s.result == SelfTestResult::Warning || s.result == SelfTestResult::Error ||
        s.result == SelfTestResult::Aborted) {
        JX3_LOG_WARN(label << ": " << what);
    } else {
        JX3_LOG(label << ": " << what);
    }
    Save();
    if (hooks_.changed) hooks_.changed(u.info, s);
}

void SelfTestBook::OnCommand(const UpsInfo& ups, const CommandEvent& e) {
    Unit* u = Find(ups.data_id);
    if (u != nullptr && u->tracker.OnCommand(e)) Changed(*u);
}

void SelfTestBook::OnState(const UpsInfo& ups, const UpsState& state) {
    Unit* u = Find(ups.data_id);
    if (u == nullptr) return;
    u->info = ups;
    // A restored record tells nothing of a test now: the first polled one does.
    if (!state.fresh || !state.has_record || state.record.restored || !state.record.annex) return;
    u->seen_fresh = true;
    // A state computed again for the same record (a reload, FSD) is no
    // record of its own.
    if (state.record.unix_time == u->record_time && state.record.seq == u->record_seq) return;
    u->record_time = state.record.unix_time;
    u->record_seq = state.record.seq;
    const std::optional<StatusBits> bits = StatusBitsOf(*state.record.annex);
    if (!bits) return;
    if (u->tracker.OnRecord(*bits, state.snapshot, state.record.unix_time)) Changed(*u);
}

std::time_t SelfTestBook::Tick(std::time_t now) {
    // Looked at again within the minute at the latest: the wall clock may
    // be set meanwhile.
    std::time_t next = now + 60;
    for (Unit& u : units_) {
        if (u.config.every_days <= 0) continue;
        const std::time_t due = std::max(NextDue(u.config, u.last_run, u.since), u.retry_at);
        if (now < due) {
            next = std::min(next, due);
            continue;
        }
        const std::string label = UpsLabel(u.info.name, u.info.data_id);
        if (!u.seen_fresh) {
            // Just started (or its port not answering yet): the slot waits
            // for the first record rather than being lost to the start.
            next = std::min(next, now + 1);
            continue;
        }
        const UpsState* st = hooks_.state ? hooks_.state(u.info.data_id) : nullptr;
        std::string why;
        if (st == nullptr || !st->fresh) {
            why = "the UPS's data are stale" + (st ? " (" + st->stale_why + ")" : std::string());
        } else if (st->HasFlag("OB")) {
            why = "the UPS is on battery";
        } else if (u.tracker.running() || st->HasFlag("CAL") ||
                   (hooks_.test_pending && hooks_.test_pending(u.info.data_id))) {
            why = "a test is in progress";
        } else if (hooks_.shutdown_pending && hooks_.shutdown_pending(u.info.data_id)) {
            why = "a shutdown is pending";
        }
        if (why.empty()) {
            CommandRequest r;
            r.data_id = u.info.data_id;
            r.command = u.config.command();
            r.who = "schedule";
            r.where = "host";
            const CommandSubmitted s = hooks_.submit(r);
            if (s.error == CommandError::None) {
                u.last_run = now;
                u.retry_at = 0;
                JX3_LOG(
                    label << ": scheduled self-test (" << r.command << ") queued as command "
                          << s.id << "; next due at "
                          << jx3common::LocalTimeTextOf(NextDue(u.config, u.last_run, u.since)));
                Save();
                next = std::min(next, NextDue(u.config, u.last_run, u.since));
                continue;
            }
            why = s.why;
        }
        u.retry_at = NextSlot(u.config, now);
        JX3_LOG_WARN(label << ": scheduled self-test skipped: " << why << "; tried again at "
                           << jx3common::LocalTimeTextOf(u.retry_at));
        next = std::min(next, u.retry_at);
    }
    return next;
}

void SelfTestBook::Save() {
    if (file_.empty()) return;
    std::map<uint32_t, SelfTestSaved> all;
    for (const Unit& u : units_) all[u.info.data_id] = {u.tracker.status(), u.last_run, u.since};
    if (!writer_) writer_ = std::make_unique<FileWriter>(file_);
    // The last write's outcome is said now, once per failure; this status
    // goes to the file behind it.
    const std::string error = writer_->error();
    if (!error.empty() && error != save_error_)
        JX3_LOG_WARN(error << "; the self-tests' status lives in memory until a write succeeds");
    save_error_ = error;
    writer_->Put(std::move(all));
}

}  // namespace jx3engine
