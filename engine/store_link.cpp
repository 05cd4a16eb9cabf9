#include "engine/store_link.h"

#include <pthread.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "common/log.h"
#include "common/seconds.h"
#include "common/time_text.h"
#include "model/jx3_50m_snapshot.h"
#include "store/store.h"
#include "store/store_check.h"
#include "store/store_retention.h"
#include "store/store_state_file.h"
#include "store/store_writer.h"

namespace jx3engine {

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
// kRetentionIdle otherwise.
constexpr double kRetentionBusy = 0.2;
constexpr double kRetentionIdle = 60.0;
// The file at the database's path is looked at this often (a stat), so a
// file deleted or replaced under the host is noticed within a round.
constexpr double kFileLook = 0.1;
// Where the storage documentation tells how to recover a damaged file.
constexpr char kRecoverHint[] =
    "move it aside with its -wal and -shm files: the host then makes a new database at that path "
    "and writes what it holds there; the old rows can be taken from the moved file with "
    "sqlite3's .recover (see docs/storage.md)";
}  // namespace

struct StoreLink::BatchDone {
    jx3store::StoreBatch batch;
    jx3store::StoreWriter::Result result;
};

StoreLink::StoreLink(boost::asio::io_context& io, const Stopper& stopper, Owner& owner)
    : stopper_(stopper),
      owner_(owner),
      store_timer_(io),
      retention_timer_(io),
      wait_timer_(io),
      io_(io) {}

StoreLink::~StoreLink() {
    StopCheck();
    StopThread();
}

// --- the store's thread -----------------------------------------------------------

void StoreLink::StartThread() {
    StopThread();
    thread_stop_ = false;
    store_thread_ = std::thread([this] {
        // Named, so that a trace or top tells it from the loop.
        pthread_setname_np(pthread_self(), "jx3-store");
        RunJobs();
    });
}

void StoreLink::StopThread() {
    if (!store_thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        thread_stop_ = true;
    }
    jobs_cv_.notify_all();
    store_thread_.join();
}

void StoreLink::RunJobs() {
    std::unique_lock<std::mutex> lock(jobs_mutex_);
    for (;;) {
        jobs_cv_.wait(lock, [this] { return thread_stop_ || !jobs_.empty(); });
        // A stop comes after the jobs given before it.
        if (jobs_.empty()) return;
        std::function<void(jx3store::Store&)> job = std::move(jobs_.front());
        jobs_.pop_front();
        ++jobs_running_;
        lock.unlock();
        {
            std::lock_guard<std::mutex> db(db_mutex_);
            job(*store_);
        }
        lock.lock();
        --jobs_running_;
        idle_cv_.notify_all();
        // The loop takes the outcome in the pass this wakes it for.
        boost::asio::post(io_, [] {});
    }
}

void StoreLink::Submit(std::function<void(jx3store::Store&)> job) {
    {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        jobs_.push_back(std::move(job));
    }
    jobs_cv_.notify_one();
    ++jobs_out_;
    // The loop does not end for want of work while a job is out.
    if (!work_) work_.emplace(io_.get_executor());
}

void StoreLink::Drain() {
    std::unique_lock<std::mutex> lock(jobs_mutex_);
    idle_cv_.wait(lock, [this] { return jobs_.empty() && jobs_running_ == 0; });
}

void StoreLink::SendBatch(std::size_t max_rows) {
    auto done = std::make_shared<BatchDone>();
    done->batch = writer_->Take(max_rows);
    // Retries do not hold the store's thread for a lock another writer
    // keeps.
    const int busy_ms = state_.failing ? kRetryBusyWaitMs : kBusyWaitMs;
    batch_out_ = true;
    batch_sent_at_ = Clock::now();
    // A pass once the records have waited long enough (Write).
    wait_timer_.expires_after(jx3common::Seconds(owner_.RecordWait()));
    wait_timer_.async_wait([](const boost::system::error_code&) {});
    Submit([this, done, busy_ms](jx3store::Store& s) {
        s.SetBusyWait(busy_ms);
        done->result = jx3store::StoreWriter::WriteBatch(s, done->batch);
        // The log may hold the room the write needs.
        if (!done->result.ok && s.Checkpoint())
            done->result = jx3store::StoreWriter::WriteBatch(s, done->batch);
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        batch_done_ = done;
    });
}

bool StoreLink::Collect(std::vector<jx3store::HeldHistory>* written) {
    std::shared_ptr<BatchDone> done;
    std::unique_ptr<jx3store::RetentionBatch> retained;
    std::unique_ptr<ReopenDone> reopened;
    std::string retention_error;
    bool retention_failed = false;
    {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        done = std::move(batch_done_);
        reopened = std::move(reopen_done_);
        retained = std::move(retention_done_);
        retention_failed = retention_failed_;
        retention_failed_ = false;
        retention_error = std::move(retention_error_);
    }
    bool ended = false;
    if (reopened) {
        --jobs_out_;
        reopen_out_ = false;
        Reopened(reopened->error, reopened->migrated);
    }
    if (done) {
        --jobs_out_;
        batch_out_ = false;
        jx3store::StoreWriter::Result r =
            writer_->Finish(std::move(done->batch), std::move(done->result));
        if (r.ok) {
            *written = std::move(r.written);
        } else {
            Failed(r.error);
        }
        ended = true;
    }
    if (retained || retention_failed) {
        --jobs_out_;
        retention_out_ = false;
        if (retention_failed) {
            const auto now = Clock::now();
            if (retention_logged_at_ == Clock::time_point{} ||
                now - retention_logged_at_ >= jx3common::Seconds(kStoreLogEvery)) {
                retention_logged_at_ = now;
                JX3_LOG_WARN("retention: a batch failed, tried again later: " << retention_error);
            }
            ScheduleRetention(kRetentionIdle);
        } else {
            LogRetention(*retained);
            // A batch that did something is followed by the next soon: what
            // is due after it (thinning after the deletion by age) need not
            // wait.
            ScheduleRetention(retained->kind != jx3store::RetentionBatch::Kind::None
                                  ? kRetentionBusy
                                  : kRetentionIdle);
        }
    }
    if (jobs_out_ == 0) work_.reset();
    return ended;
}

uint64_t StoreLink::settled() const {
    return writer_ ? writer_->settled() : UINT64_MAX;
}

void StoreLink::Open(jx3store::Store& store, std::size_t queue,
                     const jx3store::RetentionConfig& retention, const jx3model::LowLevels& low) {
    store_ = &store;
    path_ = store.path();
    retention_config_ = retention;
    writer_ = std::make_unique<jx3store::StoreWriter>(store, queue);
    low_ = low;
    MakeRetention();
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
    } catch (const jx3common::DbError& e) {
        ReadFailed(e);
    }
    state_file_ = std::make_unique<jx3store::StateFile>(jx3store::StateFilePath(store.path()));
    RememberFile();
    StartCheck();
    state_file_->Write(state_, 0, true);
    StartThread();
}

void StoreLink::MakeRetention() {
    retention_ = std::make_unique<jx3store::Retention>(
        *store_, retention_config_, [low = low_](const std::vector<unsigned char>& rec) {
            return jx3model::IsWholeRecord(rec) ? jx3model::Decode(rec.data(), nullptr, low).status
                                                : std::string("-");
        });
}

// --- the file's integrity and identity --------------------------------------------

void StoreLink::StartCheck() {
    StopCheck();
    state_.checking = true;
    state_.check.clear();
    writable_ = false;
    check_stop_ = false;
    const uint64_t generation = ++check_generation_;
    check_thread_ = std::thread([this, generation, path = path_] {
        const jx3store::IntegrityCheck c = jx3store::CheckIntegrity(path, check_stop_);
        if (check_stop_) return;
        boost::asio::post(io_, [this, generation, c] {
            Checked(generation, c.result == jx3store::IntegrityCheck::Result::Whole,
                    c.result == jx3store::IntegrityCheck::Result::Damaged, c.what);
        });
    });
}

void StoreLink::StopCheck() {
    if (!check_thread_.joinable()) return;
    check_stop_ = true;
    check_thread_.join();
}

void StoreLink::Checked(uint64_t generation, bool whole, bool damaged, const std::string& what) {
    if (generation != check_generation_ || store_ == nullptr) return;
    if (check_thread_.joinable()) check_thread_.join();
    state_.checking = false;
    state_.damaged = damaged;
    state_.check = what;
    report_ = true;
    if (damaged) {
        // Not one more page written to it, nor its log copied in at the close.
        store_->KeepFileAsIs();
        JX3_LOG_ERROR("database " << path_ << " is damaged (" << what
                                  << "); nothing is written to it, polling goes on and the "
                                     "records wait in memory (up to "
                                  << writer_->limit() << "); to recover, " << kRecoverHint);
    } else if (!whole) {
        JX3_LOG_WARN("database " << path_ << ": its integrity could not be checked (" << what
                                 << "); writing to it");
    }
    writable_ = !damaged && !lost_;
    Report();
    if (!writer_->empty()) ScheduleRetry();
}

void StoreLink::RememberFile() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        file_dev_ = st.st_dev;
        file_ino_ = st.st_ino;
    }
    wal_ino_ = 0;
    if (::stat((path_ + "-wal").c_str(), &st) == 0) {
        wal_dev_ = st.st_dev;
        wal_ino_ = st.st_ino;
    }
    file_looked_at_ = Clock::now();
}

// The log left at the path by the file that is no longer there: SQLite
// would take its pages into the new file as that file's own.
void StoreLink::SetStaleLogAside(const std::string& path) {
    struct stat st {};
    const std::string wal = path + "-wal";
    if (wal_ino_ == 0 || ::stat(wal.c_str(), &st) != 0 || st.st_dev != wal_dev_ ||
        st.st_ino != wal_ino_)
        return;
    wal_ino_ = 0;
    if (::rename(wal.c_str(), (wal + ".stale").c_str()) != 0) {
        JX3_LOG_ERROR("database " << path << ": cannot set the old file's log " << wal
                                  << " aside: " << std::strerror(errno));
        return;
    }
    ::unlink((path + "-shm").c_str());
    JX3_LOG_WARN("database " << path << ": the log of the file that was there is kept as " << wal
                             << ".stale");
}

// A file deleted (its log files with it) or replaced under the host would
// take the writes into a file no one reads again: it is opened afresh, as
// at the start, and what is held is written there.
void StoreLink::WatchFile() {
    const auto now = Clock::now();
    if (now - file_looked_at_ < jx3common::Seconds(kFileLook)) return;
    file_looked_at_ = now;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno == ENOENT) Reopen("was deleted");
        return;
    }
    if (st.st_dev != file_dev_ || st.st_ino != file_ino_) Reopen("was replaced");
}

void StoreLink::Reopen(const char* what) {
    const std::string path = path_;
    if (!lost_) {
        // Closed first: the old connection, closing, would remove the log
        // files by their names, which may be the new database's by now.
        StopCheck();
        store_->KeepFileAsIs();
        store_->Close();
        lost_ = true;
        writable_ = false;
        JX3_LOG_WARN("database " << path << " " << what
                                 << " under the host; opening it afresh as at the start ("
                                 << writer_->held()
                                 << " records held in memory are written there)");
    }
    SetStaleLogAside(path);
    // A new file is made and brought up to date, with its syncs, on the
    // store's thread.
    reopen_out_ = true;
    Submit([this, path, low = low_](jx3store::Store& s) {
        auto done = std::make_unique<ReopenDone>();
        try {
            jx3store::Store fresh(path, low);
            s.Swap(fresh);
            done->migrated = s.migrated();
        } catch (const std::exception& e) {
            done->error = e.what();
            if (done->error.empty()) done->error = "cannot open it";
        }
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        reopen_done_ = std::move(done);
    });
}

void StoreLink::Reopened(const std::string& error, const std::vector<std::string>& migrated) {
    const std::string& path = path_;
    if (!error.empty()) {
        // Tried again at the next look; the records wait meanwhile.
        if (!state_.failing || state_.error != error) Failed(error);
        return;
    }
    lost_ = false;
    // The damage found was the old file's; the new one is being checked.
    state_.damaged = false;
    ++state_.reopened;
    report_ = true;
    writer_->Reopened();
    MakeRetention();
    state_file_ = std::make_unique<jx3store::StateFile>(jx3store::StateFilePath(path));
    for (const std::string& step : migrated)
        JX3_LOG("database " << path << " brought up to date: " << step);
    RememberFile();
    StartCheck();
    if (state_.failing) {
        state_.failing = false;
        state_.error.clear();
    }
    JX3_LOG("database " << path << " opened afresh");
    Report();
}

void StoreLink::Close() {
    StopCheck();
    Drain();
    // The log copied into the file by the store's thread: the connection,
    // closing after the host's run, finds nothing left to sync. Passive: a
    // reader of the exports still open does not hold the stop.
    if (store_->connected() && !state_.damaged && !lost_)
        Submit([](jx3store::Store& s) { s.CopyLog(); });
    StopThread();
    jobs_out_ = 0;
    work_.reset();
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
bool StoreLink::Write(std::vector<jx3store::HeldHistory>* written) {
    const bool ended = Collect(written);
    // The file is looked at while the store's thread is idle: opening it
    // afresh needs the connection.
    if (!busy()) WatchFile();
    // One batch at a time; what came meanwhile goes with the next. A batch
    // that takes long (another writer's lock, a slow disk) holds the
    // records no longer than the owner says: they are shown without their
    // rows, which are handed over again once written.
    if (batch_out_) {
        if (Clock::now() - batch_sent_at_ >= jx3common::Seconds(owner_.RecordWait()))
            writer_->AnnounceAll();
        return ended;
    }
    if (Blocked()) {
        // A retry every so often, for the file's look, not at every pass.
        const auto now = Clock::now();
        if (now >= retry_at_) retry_at_ = now + jx3common::Seconds(kStoreRetry);
        // What waits for the retry is shown without its row.
        writer_->AnnounceAll();
        return ended;
    }
    if (writer_->empty()) return ended;
    if (state_.failing && Clock::now() < retry_at_) {
        writer_->AnnounceAll();
        return ended;
    }
    // Catching up after a failure goes a chunk per batch, so that a long
    // backlog does not hold the records behind it.
    SendBatch(state_.failing || writer_->held() > kCatchUpRows ? kCatchUpRows : writer_->held());
    return ended;
}

void StoreLink::Settle(bool attempted) {
    if (attempted && state_.failing && writer_->empty() && !batch_out_) Recovered();
    if (attempted || state_.failing || Blocked()) Report();
    // The batch out wakes the loop when it ends; a pass then sends the next.
    if ((!writer_->empty() && !batch_out_) || lost_) ScheduleRetry();
}

void StoreLink::Failed(const std::string& error) {
    const auto now = Clock::now();
    ++state_.failures;
    state_.error = error;
    retry_at_ = now + jx3common::Seconds(kStoreRetry);
    const std::size_t limit = writer_->limit();
    if (!state_.failing) {
        state_.failing = true;
        failing_since_ = std::time(nullptr);
        outage_failures_ = 0;
        outage_dropped_from_ = writer_->dropped();
        logged_at_ = now;
        JX3_LOG_ERROR("database write failed: "
                      << error << "; polling goes on, the records wait in memory (up to " << limit
                      << ") and are written once the database takes them");
    } else if (now - logged_at_ >= jx3common::Seconds(kStoreLogEvery)) {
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
    state_.error.clear();
    JX3_LOG("database writes again after "
            << outage_failures_ << " failed writes: every record held is written"
            << (writer_->dropped() > outage_dropped_from_
                    ? ", " + std::to_string(writer_->dropped() - outage_dropped_from_) +
                          " dropped while the queue was full"
                    : std::string(", none dropped")));
}

void StoreLink::Report() {
    // Rows on their way to the store's thread while the writes succeed
    // are being written, as the rows of a commit under way were.
    const std::size_t held = state_.failing || Blocked() ? writer_->held() : 0;
    const uint64_t dropped = writer_->dropped();
    if (held == state_.held && dropped == state_.dropped && state_.failing == reported_failing_ &&
        state_.failures == reported_failures_ && !report_)
        return;
    report_ = false;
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
    const auto at = state_.failing || Blocked() ? retry_at_ : Clock::now();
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
    // What the store's thread is doing ends first; its outcome counts.
    Drain();
    std::vector<jx3store::HeldHistory> written;
    Collect(&written);
    if (writer_->empty()) return true;
    if (state_.checking && !lost_) {
        // The check is not waited for at the stop: the writes go in.
        StopCheck();
        state_.checking = false;
    }
    if (Blocked()) {
        JX3_LOG_ERROR("stopping with "
                      << writer_->held() << " records not written to the database: "
                      << (lost_ ? "it cannot be opened afresh (" + state_.error + ")"
                                : "it is damaged; to recover, " + std::string(kRecoverHint)));
        return false;
    }
    // On the store's thread too, and waited for: the host is stopping.
    SendBatch(SIZE_MAX);
    Drain();
    std::shared_ptr<BatchDone> done;
    {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        done = std::move(batch_done_);
    }
    --jobs_out_;
    batch_out_ = false;
    if (jobs_out_ == 0) work_.reset();
    jx3store::StoreWriter::Result r =
        writer_->Finish(std::move(done->batch), std::move(done->result));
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
    retention_timer_.expires_after(jx3common::Seconds(after_s));
    retention_timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec || stopper_.stopping()) return;
        RetentionBatchNow();
    });
}

// One batch on the store's thread, between the writes of the records. It
// holds nothing of the loop, so it need not wait for the answers being
// gathered (with many UPSes one nearly always is).
void StoreLink::RetentionBatchNow() {
    if (Blocked()) {
        ScheduleRetention(kRetentionIdle);
        return;
    }
    if (retention_out_) return;  // its outcome schedules the next
    retention_out_ = true;
    const auto now = static_cast<int64_t>(std::time(nullptr));
    Submit([this, now](jx3store::Store&) {
        jx3store::RetentionBatch b;
        std::string error;
        bool failed = false;
        try {
            b = retention_->RunBatch(now);
        } catch (const std::exception& e) {
            failed = true;
            error = e.what();
        }
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        if (failed) {
            retention_failed_ = true;
            retention_error_ = std::move(error);
        } else {
            retention_done_ = std::make_unique<jx3store::RetentionBatch>(b);
        }
    });
}

void StoreLink::LogRetention(const jx3store::RetentionBatch& b) const {
    if (b.kind == jx3store::RetentionBatch::Kind::Backfilled) {
        if (!b.more)
            JX3_LOG(
                "database: every history row from before the update has its saved time in "
                "epoch seconds now; --since, --until and retention see them all");
        return;
    }
    if (b.kind == jx3store::RetentionBatch::Kind::None) return;
    // Nothing deleted (every row of the minutes was kept): no line.
    if (b.kind == jx3store::RetentionBatch::Kind::Thinned && b.deleted == 0) return;
    const jx3store::RetentionConfig& rc = retention_config_;
    if (b.deleted == 0 && b.events > 0) {
        // Events alone: their history went in an earlier batch.
        JX3_LOG("retention: deleted "
                << b.events << " events "
                << (b.kind == jx3store::RetentionBatch::Kind::Expired
                        ? "older than " + std::to_string(rc.keep_days) + " days"
                        : std::string("of the oldest (over the size cap)")));
        return;
    }
    const std::string events = b.events > 0 ? "; " + std::to_string(b.events) + " events too" : "";
    const std::string span = jx3common::LocalTimeTextOf(static_cast<std::time_t>(b.from)) + " to " +
                             jx3common::LocalTimeTextOf(static_cast<std::time_t>(b.to));
    std::string undelivered;
    if (b.undelivered > 0)
        undelivered =
            "; " + std::to_string(b.undelivered) + " of them not delivered by MQTT yet" +
            (b.kind == jx3store::RetentionBatch::Kind::Capped
                 ? std::string(" (the size cap comes first)")
                 : " (older than the outbox limit of " + std::to_string(rc.outbox_days) + " days)");
    if (b.kind == jx3store::RetentionBatch::Kind::Expired) {
        JX3_LOG("retention: deleted " << b.deleted << " history rows older than " << rc.keep_days
                                      << " days (saved " << span << ")" << undelivered << events);
    } else if (b.kind == jx3store::RetentionBatch::Kind::Thinned) {
        JX3_LOG("retention: thinned the history saved " << span << ": deleted " << b.deleted
                                                        << " rows, kept " << b.kept << undelivered);
    } else {
        JX3_LOG("retention: the database is over its cap of "
                << rc.max_bytes << " bytes: deleted the " << b.deleted
                << " oldest history rows (saved " << span << ")" << undelivered << events);
    }
}

}  // namespace jx3engine
