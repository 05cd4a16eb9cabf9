#include "engine/store_access.h"

#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/seconds.h"
#include "common/sqlite_db.h"
#include "store/outbox.h"
#include "store/store_read.h"

namespace jx3engine {

namespace {

// A failed mark write is tried again after this, unless newer marks come
// first.
constexpr double kMarkRetry = 5.0;

// What the exports may catch: the database's own error under the API's name.
template <typename F>
auto Translated(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const jx3common::DbError& e) {
        throw StoreReadError(e.what());
    }
}

// The file at `path` (device and inode), or none.
std::pair<dev_t, ino_t> FileAt(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
}

// An outbox connection of the file it was opened on: a file deleted or
// replaced under the host is left for the new one at the path.
struct OutboxConnection {
    std::unique_ptr<jx3store::Outbox> outbox;
    std::pair<dev_t, ino_t> file{0, 0};

    jx3store::Outbox& At(const std::string& path) {
        const std::pair<dev_t, ino_t> now = FileAt(path);
        if (outbox && now != file) outbox.reset();
        if (!outbox) {
            outbox = std::make_unique<jx3store::Outbox>(path);
            file = now;
        }
        return *outbox;
    }
};

jx3store::HistoryQuery QueryOf(const HistoryRange& range) {
    jx3store::HistoryQuery q;
    q.data_id = range.data_id;
    q.since = range.since;
    q.until = range.until;
    return q;
}

// Each call opens the database read-only on its own (store_read.h): a read
// never holds the log back from a checkpoint between two requests, and a
// database made after the start is found.
class ReadOnlyView : public HistoryView {
  public:
    explicit ReadOnlyView(const std::string& db) : db_(db) {}

    void Records(const HistoryRange& range,
                 const std::function<void(const StoredRecord&)>& each) override {
        Translated([&] {
            StoredRecord out;
            jx3store::ReadHistoryRows(db_, QueryOf(range), [&](const jx3store::HistoryRow& row) {
                out.seq = row.seq;
                out.data_id = row.data_id;
                out.saved_at = row.saved_at;
                out.record = row.record;
                out.annex = row.annex;
                each(out);
            });
        });
    }

    void Alarms(const HistoryRange& range,
                const std::function<void(const jx3model::AlarmRow&)>& each) override {
        Translated([&] { jx3store::ReadAlarmRows(db_, QueryOf(range), each); });
    }

    std::vector<jx3model::AlarmRow> RaisedAlarms() override {
        return Translated([&] {
            std::vector<jx3model::AlarmRow> raised;
            for (jx3store::LatestRecord& l : jx3store::ReadLatest(db_, std::nullopt))
                for (jx3model::AlarmRow& a : l.raised) raised.push_back(std::move(a));
            return raised;
        });
    }

    void Events(const HistoryRange& range, std::size_t newest,
                const std::function<void(const StoredEvent&)>& each) override {
        Translated([&] {
            StoredEvent out;
            jx3store::ReadEventRows(db_, QueryOf(range), newest,
                                    [&](const jx3store::EventRow& row) {
                                        out.seq = row.seq;
                                        out.data_id = row.data_id;
                                        out.ups = row.ups;
                                        out.at = static_cast<std::time_t>(row.at_unix);
                                        out.kind = row.kind;
                                        out.detail = row.detail;
                                        each(out);
                                    });
        });
    }

  private:
    const std::string& db_;
};

}  // namespace

class StoreAccess::Reader : public HistoryReader {
  public:
    explicit Reader(const std::string& db) : db_(db) {}
    // Jobs still queued run first: each owes a caller its answer.
    ~Reader() override { pool_.join(); }

    void Read(std::function<void(HistoryView&)> job) override {
        boost::asio::post(pool_, [this, job = std::move(job)] {
            ReadOnlyView view(db_);
            // One job's fault must not end a thread the others share.
            try {
                job(view);
            } catch (const std::exception& e) {
                JX3_LOG_ERROR("a read of the history failed: " << e.what());
            } catch (...) {
                JX3_LOG_ERROR("a read of the history failed");
            }
        });
    }

  private:
    const std::string& db_;
    boost::asio::thread_pool pool_{2};
};

// Two connections: one for the reads, on the caller's thread, and one for
// the marks, written on a thread of their own, since a write waits for the
// host's writer and for the disk (at times a tenth of a second or more)
// and the records being sent meanwhile should not.
class StoreAccess::Outbox : public OutboxAccess {
  public:
    Outbox(const std::string& db, const std::atomic<bool>& writable)
        : db_(db), writable_(writable) {}
    ~Outbox() override { FlushMarks(); }

    int64_t Mark(uint32_t data_id) override {
        std::lock_guard<std::mutex> lock(read_mutex_);
        return Translated([&] { return Open().InitMark(data_id); });
    }

    void SetName(uint32_t data_id, const std::string& name) override {
        std::lock_guard<std::mutex> lock(read_mutex_);
        Translated([&] {
            Open().SetName(data_id, name);
            return 0;
        });
    }

    std::vector<MarkedUps> Marked() override {
        std::lock_guard<std::mutex> lock(read_mutex_);
        return Translated([&] {
            std::vector<MarkedUps> out;
            for (jx3store::MarkedUps& m : Open().Marked())
                out.push_back({m.data_id, std::move(m.name)});
            return out;
        });
    }

    void Forget(uint32_t data_id) override {
        std::lock_guard<std::mutex> lock(read_mutex_);
        Translated([&] {
            Open().Forget(data_id);
            return 0;
        });
    }

    std::deque<OutboxRecord> After(uint32_t data_id, int64_t seq, int limit) override {
        std::lock_guard<std::mutex> lock(read_mutex_);
        return Translated([&] {
            std::deque<OutboxRecord> out;
            for (jx3store::OutboxRow& r : Open().After(data_id, seq, limit))
                out.push_back({r.seq, std::move(r.record), std::move(r.annex)});
            return out;
        });
    }

    void PostMarks(const std::map<uint32_t, int64_t>& marks) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ = marks;
            has_pending_ = true;
            if (!thread_.joinable()) {
                stop_ = false;
                thread_ = std::thread([this] { Run(); });
            }
        }
        wake_.notify_one();
    }

    void FlushMarks() override {
        std::thread ending;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!thread_.joinable()) return;
            stop_ = true;
            ending = std::move(thread_);
        }
        wake_.notify_one();
        ending.join();
    }

  private:
    // The outbox's reading connection, opened on first use (the database
    // must have been opened by the host's Store first).
    jx3store::Outbox& Open() { return reads_.At(db_); }

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return has_pending_ || stop_; });
            if (!has_pending_) return;
            std::map<uint32_t, int64_t> marks = std::move(pending_);
            has_pending_ = false;
            const bool last = stop_;
            lock.unlock();
            const bool ok = Write(marks);
            lock.lock();
            if (ok || last) {
                if (stop_ && !has_pending_) return;
                continue;
            }
            // Tried again after a while, unless newer marks came meanwhile.
            if (!has_pending_) {
                pending_ = std::move(marks);
                has_pending_ = true;
            }
            wake_.wait_for(lock, jx3common::Seconds(kMarkRetry), [this] { return stop_; });
        }
    }

    // The writer's thread only.
    bool Write(const std::map<uint32_t, int64_t>& marks) {
        // Held, as the host's own writes are, while its file is being
        // checked, found damaged or gone.
        if (!writable_) return false;
        try {
            writes_.At(db_).SaveMarks(marks);
        } catch (const std::exception& e) {
            const std::string text = std::string("cannot write the delivery marks: ") + e.what();
            if (text != last_error_) JX3_LOG_ERROR("mqtt: " << text << "; trying again");
            last_error_ = text;
            return false;
        }
        if (!last_error_.empty()) {
            last_error_.clear();
            JX3_LOG("mqtt: the delivery marks are written again");
        }
        return true;
    }

    const std::string& db_;
    const std::atomic<bool>& writable_;
    std::mutex read_mutex_;
    OutboxConnection reads_;
    OutboxConnection writes_;
    std::string last_error_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<uint32_t, int64_t> pending_;
    bool has_pending_ = false;
    bool stop_ = false;
};

StoreAccess::StoreAccess(std::string db, const std::atomic<bool>& writable)
    : db_(std::move(db)), writable_(writable) {}

namespace {
const std::atomic<bool> kAlwaysWritable{true};
}  // namespace

StoreAccess::StoreAccess(std::string db) : StoreAccess(std::move(db), kAlwaysWritable) {}

StoreAccess::~StoreAccess() = default;

HistoryReader& StoreAccess::history() {
    if (!reader_) reader_ = std::make_unique<Reader>(db_);
    return *reader_;
}

OutboxAccess& StoreAccess::outbox() {
    if (!outbox_) outbox_ = std::make_unique<Outbox>(db_, writable_);
    return *outbox_;
}

}  // namespace jx3engine
