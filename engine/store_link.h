// The host's side of the database: the writes of each pass, held while the
// database fails and tried again, the state file beside it, and the
// retention's batches.
//
// The loop never waits for the disk: the commits (each syncs the log),
// the retention's batches and the checkpoints run on the store's thread,
// one after another on the one connection, so a retention batch never
// takes the write lock from under a commit. The loop hands each pass's
// rows over and takes the outcome back at a later pass; while a batch is
// out, the records waiting for its rows are not shown yet (settled()), for
// at most the owner's RecordWait.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/stopper.h"
#include "model/jx3_50m_readings.h"
#include "store/retention_config.h"
#include "store/store_state.h"

namespace jx3store {
class Retention;
class StateFile;
class Store;
class StoreWriter;
struct HeldHistory;
struct RetentionBatch;
struct StoreBatch;
}  // namespace jx3store

namespace jx3engine {

class StoreLink {
  public:
    // What the link asks of the host and tells it.
    class Owner {
      public:
        virtual ~Owner() = default;
        // How long the records of a pass may wait for their rows to be
        // written before they are shown without them, as while the writes
        // fail (seconds).
        virtual double RecordWait() const = 0;
        // The store's state changed (after the pass's records were published).
        virtual void StoreStateChanged(const jx3store::StoreState& state) = 0;
    };

    StoreLink(boost::asio::io_context& io, const Stopper& stopper, Owner& owner);
    ~StoreLink();
    StoreLink(const StoreLink&) = delete;
    StoreLink& operator=(const StoreLink&) = delete;

    // The store, its writer holding up to `queue` records, the retention
    // (a record's status decoded with `low`) and the state file. The file's
    // integrity is checked meanwhile, on a thread of its own; until that
    // says it is whole, the writes wait in memory.
    void Open(jx3store::Store& store, std::size_t queue, const jx3store::RetentionConfig& retention,
              const jx3model::LowLevels& low);
    void Close();
    // The database is open (between Open and Close).
    bool open() const { return store_ != nullptr; }
    // A read of the loop's on the connection the store's thread writes
    // with: it waits for the job under way (at the start, at a reload).
    template <typename F>
    auto Read(F&& read) {
        std::lock_guard<std::mutex> lock(db_mutex_);
        return read(*store_);
    }
    // The rows the plug-in's calls queue; written once per pass.
    jx3store::StoreWriter& writer() { return *writer_; }

    // A pass's writes: the outcome of the batch the store's thread wrote
    // since the last pass, if any (the rows written, or the failure), and
    // what the calls queued since handed to it, unless the database fails
    // and the retry is not due. Rows that wait for a retry are handed to
    // the exports without theirs. Returns whether a write ended.
    bool Write(std::vector<jx3store::HeldHistory>* written);
    // What waits for its row may be shown up to this row number (see
    // StoreWriter::settled).
    uint64_t settled() const;
    // A batch or a retention batch is out on the store's thread.
    bool busy() const { return jobs_out_ > 0; }
    // Waits for the store's thread's jobs (the host stops); their outcome
    // is taken by the next Write.
    void Drain();
    // After the pass's records were published: the state told when it
    // changed; a retry due even when no round ends.
    void Settle(bool attempted);
    // The last chance of the rows still held: written now, whatever the
    // retry time says, or named as lost (false).
    bool WriteAtStop();

    void ScheduleRetention(double after_s);

    jx3store::StoreState state() const { return state_; }
    // Records (and alarm rows) waiting in memory.
    std::size_t held() const;
    // A read of the database failed; the host goes on.
    static void ReadFailed(const std::exception& e);
    // Whether the file may be written now (checked whole, not replaced):
    // the outbox's marks, written on a thread of their own, ask too.
    const std::atomic<bool>& writable() const { return writable_; }

  private:
    // Writes wait: the check runs, or found damage, or the file is gone.
    bool Blocked() const { return state_.checking || state_.damaged || lost_; }
    void MakeRetention();
    void StartCheck();
    void Checked(uint64_t generation, bool whole, bool damaged, const std::string& what);
    void StopCheck();
    // The file at the path is still the one open; else it is opened afresh.
    void WatchFile();
    void Reopen(const char* what);
    // The fresh file opened on the store's thread (`error` empty), or not.
    void Reopened(const std::string& error, const std::vector<std::string>& migrated);
    void RememberFile();
    void SetStaleLogAside(const std::string& path);
    void Failed(const std::string& error);
    void Recovered();
    void Report();
    void ScheduleRetry();
    void RetentionBatchNow();
    void LogRetention(const jx3store::RetentionBatch& b) const;
    // The store's thread: its jobs run in turn, each with the connection;
    // at its end each wakes the loop, which takes the outcome (Collect).
    void StartThread();
    void StopThread();
    void Submit(std::function<void(jx3store::Store&)> job);
    void RunJobs();
    // The outcomes the store's thread left: the written batch into
    // `written` (true when a write ended), a retention batch logged.
    bool Collect(std::vector<jx3store::HeldHistory>* written);
    void SendBatch(std::size_t max_rows);

    using Clock = std::chrono::steady_clock;
    const Stopper& stopper_;
    Owner& owner_;
    jx3store::Store* store_ = nullptr;
    jx3store::RetentionConfig retention_config_;
    jx3model::LowLevels low_;
    std::unique_ptr<jx3store::StoreWriter> writer_;
    std::unique_ptr<jx3store::Retention> retention_;
    std::unique_ptr<jx3store::StateFile> state_file_;
    std::time_t failing_since_ = 0;
    jx3store::StoreState state_;
    bool reported_failing_ = false;
    uint64_t reported_failures_ = 0;
    bool dropping_logged_ = false;
    uint64_t outage_failures_ = 0;
    uint64_t outage_dropped_from_ = 0;
    Clock::time_point retry_at_{};
    Clock::time_point logged_at_{};
    Clock::time_point retention_logged_at_{};
    boost::asio::steady_timer store_timer_;
    boost::asio::steady_timer retention_timer_;
    boost::asio::steady_timer wait_timer_;
    Clock::time_point batch_sent_at_{};
    bool retry_scheduled_ = false;
    boost::asio::io_context& io_;
    std::thread check_thread_;
    std::atomic<bool> check_stop_{false};
    uint64_t check_generation_ = 0;
    std::atomic<bool> writable_{false};
    bool report_ = false;  // the state changed beyond what Report compares
    bool lost_ = false;    // the file went and could not be opened afresh yet
    dev_t file_dev_ = 0;
    ino_t file_ino_ = 0;
    dev_t wal_dev_ = 0;
    ino_t wal_ino_ = 0;  // 0: no log known
    Clock::time_point file_looked_at_{};

    // The store's thread and what it shares with the loop (under
    // jobs_mutex_): the jobs not begun, and the outcomes not taken yet.
    std::thread store_thread_;
    std::mutex db_mutex_;  // the connection, held for each job and each read of the loop's
    std::mutex jobs_mutex_;
    std::condition_variable jobs_cv_;
    std::condition_variable idle_cv_;
    std::deque<std::function<void(jx3store::Store&)>> jobs_;
    bool thread_stop_ = false;
    int jobs_running_ = 0;
    struct BatchDone;  // a batch and its outcome, once written (or not)
    std::shared_ptr<BatchDone> batch_done_;
    std::unique_ptr<jx3store::RetentionBatch> retention_done_;
    std::string retention_error_;
    bool retention_failed_ = false;
    struct ReopenDone {
        std::string error;  // empty: opened
        std::vector<std::string> migrated;
    };
    std::unique_ptr<ReopenDone> reopen_done_;
    // The loop's own count of jobs out; the loop stays alive for them.
    int jobs_out_ = 0;
    bool batch_out_ = false;
    bool retention_out_ = false;
    bool reopen_out_ = false;
    std::string path_;  // the database's, for the loop (the store's own may be swapped)
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

}  // namespace jx3engine
