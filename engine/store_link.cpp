#include "engine/store_link.h"

#include <cstdint>
#include <ctime>
#include <string>

#include "common/log.h"
#include "common/seconds.h"
#include "common/time_text.h"
#include "model/jx3_50m_snapshot.h"
#include "store/store.h"
#include "store/store_retention.h"
#include "store/store_state_file.h"
#include "store/store_writer.h"

namespace jx3host {

namespace {
// While the database fails, a write is tried again this often, and the
// failure is logged again this often while it lasts.
constexpr double kStoreRetry = 2.0;
constexpr double kStoreLogEvery = 300.0;
// How long a write waits for another writer's lock, normally and while
// the database fails.
constexpr int kBusyWaitMs = 5000;
constexpr int kRetryBusyWaitMs = 100;
// Rows written per pass of the loop while a backlog is caught up.
constexpr std::size_t kCatchUpRows = 1000;
// Retention: a batch every kRetentionBusy while work is due, a look every
// kRetentionIdle otherwise; a batch waits kRetentionWait while an answer
// is being gathered.
constexpr double kRetentionBusy = 0.2;
constexpr double kRetentionIdle = 60.0;
constexpr double kRetentionWait = 0.05;
}  // namespace

StoreLink::StoreLink(boost::asio::io_context& io, const Stopper& stopper, Owner& owner)
    : stopper_(stopper), owner_(owner), store_timer_(io), retention_timer_(io) {}

StoreLink::~StoreLink() = default;

void StoreLink::Open(Store& store, std::size_t queue, const RetentionConfig& retention,
                     const jx3::LowLevels& low) {
    store_ = &store;
    retention_config_ = retention;
    writer_ = std::make_unique<StoreWriter>(store, queue);
    retention_ =
        std::make_unique<Retention>(store, retention, [low](const std::vector<unsigned char>& rec) {
            return jx3::IsWholeRecord(rec) ? jx3::Decode(rec.data(), nullptr, low).status
                                           : std::string("-");
        });
    // One line however many steps it took: a new database was made, not
    // updated, and an update says every step it made at once.
    if (store.created()) {
        JX3_LOG("database " << store.path() << " created");
    } else if (!store.migrated().empty()) {
        std::string steps;
        for (const std::string& step : store.migrated())
            steps += (steps.empty() ? "" : "; ") + step;
        JX3_LOG("database " << store.path() << " brought up to date: " << steps);
    }
    try {
        if (retention_->Backfilling())
            JX3_LOG(
                "database: the history rows from before the update get their saved times in "
                "epoch seconds while the host polls, newest first; until then --since, "
                "--until and retention leave the older ones out");
    } catch (const DbError& e) {
        ReadFailed(e);
    }
    state_file_ = std::make_unique<StateFile>(StateFilePath(store.path()));
    state_file_->Write(state_, 0, true);
}

void StoreLink::Close() {
    state_file_->Write(state_, failing_since_, false);
    state_file_.reset();
    retention_.reset();
    writer_.reset();
    store_ = nullptr;
}

std::size_t StoreLink::held() const {
    return writer_ ? writer_->held() : 0;
}

// A write that fails stops nothing: the rows stay held (StoreWriter) and
// are tried again.
bool StoreLink::Write(std::vector<HeldHistory>* written) {
    if (writer_->empty() || (state_.failing && Clock::now() < retry_at_)) return false;
    // Catching up after a failure goes a chunk per pass, so that a long
    // backlog does not hold the loop.
    StoreWriter::Result r = writer_->Write(
        state_.failing || writer_->held() > kCatchUpRows ? kCatchUpRows : writer_->held());
    // The log may hold the room the write needs.
    if (!r.ok && store_->Checkpoint()) r = writer_->Write(kCatchUpRows);
    if (r.ok) {
        *written = std::move(r.written);
    } else {
        Failed(r.error);
    }
    return true;
}

void StoreLink::Settle(bool attempted) {
    writer_->AnnounceAll();
    if (attempted && state_.failing && writer_->empty()) Recovered();
    if (attempted || state_.failing) Report();
    if (!writer_->empty()) ScheduleRetry();
}

void StoreLink::Failed(const std::string& error) {
    const auto now = Clock::now();
    ++state_.failures;
    state_.error = error;
    retry_at_ = now + Seconds(kStoreRetry);
    const std::size_t limit = writer_->limit();
    if (!state_.failing) {
        state_.failing = true;
        failing_since_ = std::time(nullptr);
        // Retries do not hold the loop for a lock another writer keeps.
        store_->SetBusyWait(kRetryBusyWaitMs);
        outage_failures_ = 0;
        outage_dropped_from_ = writer_->dropped();
        logged_at_ = now;
        JX3_LOG_ERROR("database write failed: "
                      << error << "; polling goes on, the records wait in memory (up to " << limit
                      << ") and are written once the database takes them");
    } else if (now - logged_at_ >= Seconds(kStoreLogEvery)) {
        logged_at_ = now;
        JX3_LOG_WARN("database writes still failing: "
                     << error << "; " << writer_->held() << " records wait in memory, "
                     << writer_->dropped() - outage_dropped_from_ << " dropped, "
                     << outage_failures_ + 1 << " failed writes so far");
    }
    ++outage_failures_;
}

void StoreLink::Recovered() {
    state_.failing = false;
    store_->SetBusyWait(kBusyWaitMs);
    state_.error.clear();
    JX3_LOG("database writes again after "
            << outage_failures_ << " failed writes: every record held is written"
            << (writer_->dropped() > outage_dropped_from_
                    ? ", " + std::to_string(writer_->dropped() - outage_dropped_from_) +
                          " dropped while the queue was full"
                    : std::string(", none dropped")));
}

void StoreLink::Report() {
    const std::size_t held = writer_->held();
    const uint64_t dropped = writer_->dropped();
    if (held == state_.held && dropped == state_.dropped && state_.failing == reported_failing_ &&
        state_.failures == reported_failures_)
        return;
    if (dropped > state_.dropped && !dropping_logged_) {
        dropping_logged_ = true;
        JX3_LOG_WARN("database: the queue of records not written is full ("
                     << writer_->limit() << "); the oldest are dropped until writes succeed");
    }
    if (!state_.failing) dropping_logged_ = false;
    state_.held = held;
    state_.dropped = dropped;
    reported_failing_ = state_.failing;
    reported_failures_ = state_.failures;
    owner_.StoreStateChanged(state_);
    state_file_->Write(state_, failing_since_, true);
}

// A retry is due even when no round ends (every port closed).
void StoreLink::ScheduleRetry() {
    if (retry_scheduled_) return;
    retry_scheduled_ = true;
    const auto at = state_.failing ? retry_at_ : Clock::now();
    store_timer_.expires_at(at);
    store_timer_.async_wait([this](const boost::system::error_code& ec) {
        retry_scheduled_ = false;
        if (ec || stopper_.stopping()) return;
        // The pass that follows this handler writes (PollLoop).
    });
}

void StoreLink::ReadFailed(const std::exception& e) {
    JX3_LOG_ERROR("database read failed: " << e.what());
}

bool StoreLink::WriteAtStop() {
    if (writer_->empty()) return true;
    StoreWriter::Result r = writer_->Write(SIZE_MAX);
    if (r.ok) {
        if (state_.failing) Recovered();
        Report();
        return true;
    }
    JX3_LOG_ERROR("stopping with " << writer_->held()
                                   << " records not written to the database: " << r.error);
    return false;
}

void StoreLink::ScheduleRetention(double after_s) {
    retention_timer_.expires_after(Seconds(after_s));
    retention_timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec || stopper_.stopping()) return;
        RetentionBatchNow();
    });
}

// One batch between rounds' answers: a device gathering an answer is not
// kept waiting by it.
void StoreLink::RetentionBatchNow() {
    if (owner_.Gathering()) {
        ScheduleRetention(kRetentionWait);
        return;
    }
    RetentionBatch b;
    try {
        b = retention_->RunBatch(static_cast<int64_t>(std::time(nullptr)));
    } catch (const std::exception& e) {
        const auto now = Clock::now();
        if (retention_logged_at_ == Clock::time_point{} ||
            now - retention_logged_at_ >= Seconds(kStoreLogEvery)) {
            retention_logged_at_ = now;
            JX3_LOG_WARN("retention: a batch failed, tried again later: " << e.what());
        }
        ScheduleRetention(kRetentionIdle);
        return;
    }
    LogRetention(b);
    // A batch that did something is followed by the next soon: what is
    // due after it (thinning after the deletion by age) need not wait.
    ScheduleRetention(b.kind != RetentionBatch::Kind::None ? kRetentionBusy : kRetentionIdle);
}

void StoreLink::LogRetention(const RetentionBatch& b) const {
    if (b.kind == RetentionBatch::Kind::Backfilled) {
        if (!b.more)
            JX3_LOG(
                "database: every history row from before the update has its saved time in "
                "epoch seconds now; --since, --until and retention see them all");
        return;
    }
    if (b.kind == RetentionBatch::Kind::None) return;
    // Nothing deleted (every row of the minutes was kept): no line.
    if (b.kind == RetentionBatch::Kind::Thinned && b.deleted == 0) return;
    const RetentionConfig& rc = retention_config_;
    const std::string span = LocalTimeTextOf(static_cast<std::time_t>(b.from)) + " to " +
                             LocalTimeTextOf(static_cast<std::time_t>(b.to));
    std::string undelivered;
    if (b.undelivered > 0)
        undelivered =
            "; " + std::to_string(b.undelivered) + " of them not delivered by MQTT yet" +
            (b.kind == RetentionBatch::Kind::Capped
                 ? std::string(" (the size cap comes first)")
                 : " (older than the outbox limit of " + std::to_string(rc.outbox_days) + " days)");
    if (b.kind == RetentionBatch::Kind::Expired) {
        JX3_LOG("retention: deleted " << b.deleted << " history rows older than " << rc.keep_days
                                      << " days (saved " << span << ")" << undelivered);
    } else if (b.kind == RetentionBatch::Kind::Thinned) {
        JX3_LOG("retention: thinned the history saved " << span << ": deleted " << b.deleted
                                                        << " rows, kept " << b.kept << undelivered);
    } else {
        JX3_LOG("retention: the database is over its cap of "
                << rc.max_bytes << " bytes: deleted the " << b.deleted
                << " oldest history rows (saved " << span << ")" << undelivered);
    }
}

}  // namespace jx3host
