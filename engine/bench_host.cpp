#include "engine/bench_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>

#include "common/log.h"
#include "common/seconds.h"
#include "common/time_text.h"
#include "driver/jx3_50m_data.h"
#include "engine/naming.h"
#include "engine/plugin.h"
#include "engine/serial_open.h"
#include "framework/zrn_spdevice.h"
#include "model/record_json.h"
#include "store/store.h"
#include "store/store_retention.h"
#include "store/store_state_file.h"
#include "store/store_writer.h"

namespace jx3host {

namespace asio = boost::asio;

namespace {
// A port that failed is tried again after this, doubling up to the cap.
constexpr double kFirstReopenDelay = 0.5;
constexpr double kMaxReopenDelay = 10.0;
// What the log keeps of an answer it quotes.
constexpr std::size_t kAnswerQuote = 64;
// What is kept of each answer of a round for its annex: as much as the
// plug-in holds of one.
constexpr std::size_t kAnswerKeep = 4096;
// An answer that trickles in at the line rate (see PollLoop): a read of at
// most kTrickleBytes without a carriage return is taken as its head, and
// the rest is read once the previous answer to the same command would be
// in (with kGatherMargin byte times to spare), or kGatherBytes byte times
// later when there is none to go by; never more than kMaxGatherBytes later.
constexpr std::size_t kTrickleBytes = 2;
constexpr double kGatherMargin = 2.0;
constexpr double kGatherBytes = 16.0;
constexpr double kMaxGatherBytes = 128.0;
// Lines still queued for standard output when the host stops are written
// while the reader takes them, given up after this long without progress.
constexpr double kFinishIdle = 1.0;
// "RT\r" goes out once the line has been quiet this many byte times: a UPS
// sends an answer's bytes back to back, so a late answer of a round given up
// is either over by then or still coming, and is not read as this round's.
constexpr double kQuietBytes = 3.0;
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
constexpr double kRetentionFirst = 5.0;
// An answer is over once the line has been quiet this many byte times after
// its carriage return: a unit sends an answer as one burst, and a USB
// adapter holds bytes back for at most 16 ms (4 byte times at 2400 baud),
// so a stray carriage return inside an answer is followed by more of it
// well within the window.
constexpr double kAnswerQuietBytes = 10.0;

std::string SecondsText(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", s);
    return buf;
}

// Bytes of the line as a reader of the log can see them.
std::string Printable(const std::string& bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Which of the round's answers a command asks for: 0 RT, 1 Q1, 2 Q6; 3 none.
std::size_t CommandIndex(const std::string& command) {
    static const char* const kCommands[] = {"RT\r", "Q1\r", "Q6\r"};
    for (std::size_t k = 0; k < 3; ++k)
        if (command == kCommands[k]) return k;
    return 3;
}

speed_t SpeedOf(int baud) {
    switch (baud) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            return B0;
    }
}

// Opens a serial port raw, 8N1, no flow control, at `baud`, for this host
// alone (serial_open.h); -1 with the reason in *error when it cannot be,
// and *taken when another program holds it.
int OpenSerial(const std::string& path, int baud, std::string* error, bool* taken) {
    const speed_t speed = SpeedOf(baud);
    if (speed == B0) {
        *error = "unsupported baud rate " + std::to_string(baud);
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        // EBUSY: another program took it with TIOCEXCL.
        *taken = e == EBUSY;
        *error = *taken ? PortInUse(path) : std::strerror(e);
        return -1;
    }
    *error = TakeExclusive(fd, path, taken);
    if (!error->empty()) {
        ::close(fd);
        return -1;
    }
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        *error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    ::cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        *error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

struct DeviceDelete {
    void operator()(ZRNSPDevice* d) const { delete d; }
};
}  // namespace

struct BenchHost::Device {
    explicit Device(asio::io_context& io)
        : port(io),
          tick(io),
          round_timer(io),
          quiet_timer(io),
          answer_timer(io),
          gather_timer(io),
          reopen_timer(io) {}

    struct Signal {
        SignalConfig config;
        bool raised = false;
        std::optional<float> last_reported;
    };

    std::unique_ptr<ZRNSPDevice, DeviceDelete> dev;
    uint32_t data_id = 0;
    UpsInfo info;
    std::string path;
    std::string name;  // for the log

    // The port, opened and set up by the host itself, so that its read can
    // be taken off the loop's wait set while an answer trickles in (parked).
    asio::posix::stream_descriptor port;
    int parked_fd = -1;
    asio::steady_timer tick;
    asio::steady_timer round_timer;
    asio::steady_timer quiet_timer;
    asio::steady_timer answer_timer;  // the quiet window after an answer's carriage return
    asio::steady_timer gather_timer;  // when to read on while an answer trickles in
    asio::steady_timer reopen_timer;
    std::array<unsigned char, 512> rbuf{};
    std::string out_pending;   // commands not yet handed to the port
    std::string out_inflight;  // the write in progress
    bool writing = false;

    // Settling: a round has started and waits for a quiet line before its
    // "RT\r"; InRound: the round's commands are out and its answers awaited.
    // Bytes are handed to the plug-in only InRound.
    enum class State { Closed, Idle, Settling, InRound };
    State state = State::Closed;
    bool RoundOpen() const { return state == State::Settling || state == State::InRound; }
    // Bumped whenever the port closes, so handlers of the old port's
    // operations know they are stale.
    uint64_t gen = 0;
    double reopen_delay = kFirstReopenDelay;
    std::string last_open_error;
    Clock::time_point next_tick;
    // An answer trickling in: when to read what came since, how many bytes
    // of it are in, and the length of the last answer to each command.
    std::optional<Clock::time_point> gather_at;
    bool gathering = false;
    std::size_t answer_bytes = 0;
    std::map<std::string, std::size_t> answer_length;
    // An answer's carriage return is in and held back from the plug-in
    // until the line has been quiet for the window; one line feed may
    // follow it.
    bool awaiting_quiet = false;
    bool lf_taken = false;

    uint64_t round_no = 0;
    uint64_t published = 0;    // records from rounds, restores not counted
    std::string last_command;  // as sent
    std::string answer_so_far;
    std::string last_answer;  // the last answer completed by a carriage return
    // This round's answers to RT, Q1 and Q6 (kAnswerKeep bytes at most each),
    // for the annex of the record they make.
    std::string answer_kept;
    std::array<std::string, 3> round_answers;
    std::optional<jx3::Annex> annex;  // of the record being published
    uint64_t large_logged = 0;        // fields whose too-large number was logged
    // When bytes last came in, and the bytes read outside a round's answers
    // (after a round ended, or before "RT\r"), dropped and logged with the
    // next "RT\r".
    Clock::time_point last_rx;
    uint64_t late_bytes = 0;
    std::string late_quote;

    bool restoring = false;
    // While restoring: the cached record and when it was saved, which the
    // restored record keeps (the plug-in re-stamps it with the current time).
    std::vector<unsigned char> restored_record;
    std::string restored_saved_at;
    std::optional<jx3::Annex> restored_annex;
    bool round_published = false;  // a round's record was printed in this call of process
    bool have_pending = false;     // published, line not printed yet
    int pending_type = 0;
    std::vector<unsigned char> pending;

    std::map<std::string, Signal> signals;
};

BenchHost::BenchHost(HostConfig config, const Plugin& plugin, JsonOut& out)
    : config_(std::move(config)),
      plugin_(plugin),
      out_(out),
      signals_(io_),
      store_timer_(io_),
      retention_timer_(io_) {
    // SIGINT and SIGTERM stop the host; SIGHUP reloads, SIGUSR1 asks for
    // the devices' state in the log. All come into the loop as events.
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) signals_.add(signo);
}

BenchHost::~BenchHost() {
    out_.Finish(0.0);  // lets go of the loop before it goes
    out_.on_error = nullptr;
    // The devices' code lives in the plug-in: they go while it is loaded.
    by_device_.clear();
    devices_.clear();
}

BenchHost::Device* BenchHost::Find(const ZRNVDevice& dev) {
    const auto it = by_device_.find(&dev);
    return it == by_device_.end() ? nullptr : it->second;
}

void BenchHost::CreateDevices(std::size_t count) {
    SetDefaultHostSink(this);
    struct Restore {
        ~Restore() { SetDefaultHostSink(nullptr); }
    } restore;
    for (std::size_t k = 0; k < count; ++k) {
        ZRNSPDevice* raw = nullptr;
        try {
            raw = plugin_.Create();
        } catch (const std::exception& e) {
            throw PluginError(std::string("the plug-in's provider failed to create a device: ") +
                              e.what());
        } catch (...) {
            throw PluginError(
                "the plug-in's provider failed to create a device: it threw something that is "
                "not a std::exception");
        }
        if (raw == nullptr) throw PluginError("the plug-in's provider created no device");
        auto d = std::make_unique<Device>(io_);
        d->dev.reset(raw);
        raw->host_sink_ = this;
        d->data_id = DataIdOf(config_.data_ids, config_.first_data_id, k);
        d->info.data_id = d->data_id;
        d->info.name =
            UpsNameOr(k < config_.ups_names.size() ? config_.ups_names[k] : "", d->data_id);
        raw->data_id_ = d->data_id;
        by_device_[raw] = d.get();
        devices_.push_back(std::move(d));
    }
    for (auto& d : devices_) {
        try {
            d->dev->InitSetting(config_.settings);
        } catch (const std::exception&) {
            throw;
        } catch (...) {
            throw PluginError("it threw something that is not a std::exception");
        }
    }
}

// --- services the plug-in calls ---------------------------------------------

int BenchHost::InitSetting(ZRNVDevice& dev, const Json::Value& setting) {
    Device* d = Find(dev);
    if (d == nullptr) return -1;
    for (SignalConfig& c : ParseSignals(setting)) {
        if (c.threshold) {
            dev.threshold_value_map_[c.key] = *c.threshold;
            dev.threshold_level_map_[c.key] = c.level;
        }
        if (std::find(dev.ao_signal_names_.begin(), dev.ao_signal_names_.end(), c.key) ==
            dev.ao_signal_names_.end())
            dev.ao_signal_names_.push_back(c.key);
        const std::string key = c.key;
        d->signals[key].config = std::move(c);
    }
    return 0;
}

void BenchHost::OnRefreshStatus(ZRNSPDevice&) {}

int BenchHost::SendData(ZRNSPDevice& dev, const unsigned char* data, unsigned int len) {
    Device* d = Find(dev);
    if (d == nullptr || d->state == Device::State::Closed) return -1;
    d->last_command.assign(reinterpret_cast<const char*>(data), len);
    d->out_pending.append(reinterpret_cast<const char*>(data), len);
    if (!d->writing) StartWrite(*d);
    return static_cast<int>(len);
}

int BenchHost::SendSP(ZRNVDevice& dev, int data_type, const unsigned char* data, unsigned int len,
                      bool) {
    Device* d = Find(dev);
    if (d == nullptr) return -1;
    if (d->restoring) {
        d->annex = d->restored_annex;
    } else {
        d->annex = RoundAnnex(*d);
        // The rows of one pass of the loop are written in one transaction
        // (FlushLines): one sync of the log for every round ending in it.
        const std::time_t now = std::time(nullptr);
        writer_->SetCache(d->data_id, data_type, LocalTimeTextOf(now), now, data, len,
                          jx3::AnnexText(*d->annex));
    }
    d->pending.assign(data, data + len);
    // A restored record is the cached one, saved time and all; its cache
    // row already holds it.
    if (d->restoring && len == sizeof(JX3_50M_Data_t) && d->restored_record.size() == len) {
        constexpr std::size_t at = offsetof(JX3_50M_Data_t, time_stamp);
        std::copy(d->restored_record.begin() + at, d->restored_record.end(),
                  d->pending.begin() + at);
    }
    d->pending_type = data_type;
    d->have_pending = true;
    // The checks that follow in the round see this record's readings.
    // A reading the UPS did not give is not checked at all.
    if (len == sizeof(JX3_50M_Data_t)) {
        const jx3::Snapshot snap =
            jx3::Decode(data, d->annex ? &*d->annex : nullptr, config_.charge_low);
        for (const auto& [key, sig] : d->signals) {
            const jx3::ReadingRow* r = jx3::ReadingByMember(sig.config.field->name);
            const jx3::ReadingValue* v = r != nullptr ? snap.Present(r->name) : nullptr;
            const std::size_t field = static_cast<std::size_t>(sig.config.field - jx3::kFields);
            if (r != nullptr ? v == nullptr : d->annex && d->annex->Absent(field)) {
                dev.ao_signal_values_.erase(key);
                continue;
            }
            dev.ao_signal_values_[key] = static_cast<float>(
                v != nullptr ? v->value : ReadingOf(*sig.config.field, data).Value());
        }
    }
    return 0;
}

bool BenchHost::CheckAOReport(ZRNVDevice& dev, const std::string& key, float value) {
    Device* d = Find(dev);
    if (d == nullptr) return false;
    const auto it = d->signals.find(key);
    if (it == d->signals.end() || !it->second.config.report_change) return false;
    Device::Signal& sig = it->second;
    if (sig.last_reported) {
        // Readings have at most two decimals; the move is taken to three, so
        // a float's representation error cannot decide whether 221.2 -> 221.3
        // moved by more than 0.1.
        const double moved =
            std::round(std::fabs(static_cast<double>(value) - *sig.last_reported) * 1000.0) /
            1000.0;
        if (moved <= *sig.config.report_change) return false;
    }
    JX3_LOG(d->name << ": report due: " << KeyForLog(key) << " " << JsonFloat(value)
                    << " (last reported "
                    << (sig.last_reported ? JsonFloat(*sig.last_reported) : "none") << ")");
    sig.last_reported = value;
    return true;
}

int BenchHost::CheckThreshold(ZRNVDevice& dev, const std::string& key, const std::string&,
                              const float& value, int) {
    Device* d = Find(dev);
    if (d == nullptr) return 0;
    const auto it = d->signals.find(key);
    if (it == d->signals.end() || !it->second.config.threshold) return 0;
    Device::Signal& sig = it->second;
    // The maps are the device's view of its thresholds; the settings filled them.
    const auto tv = dev.threshold_value_map_.find(key);
    const float threshold =
        tv != dev.threshold_value_map_.end() ? tv->second : *sig.config.threshold;
    const auto tl = dev.threshold_level_map_.find(key);
    const int level = tl != dev.threshold_level_map_.end() ? tl->second : sig.config.level;
    const bool in_alarm = sig.config.below ? value < threshold : value > threshold;
    if (in_alarm == sig.raised) return in_alarm ? level : 0;

    AlarmRow row;
    row.data_id = d->data_id;
    row.signal = key;
    row.field = sig.config.field->name;
    row.raised = in_alarm;
    // Stored as the decimals the reading and the setting were written with,
    // not as the float's binary expansion (221.3, not 221.300003).
    row.value = std::strtod(JsonFloat(value).c_str(), nullptr);
    row.threshold = std::strtod(JsonFloat(threshold).c_str(), nullptr);
    row.direction = sig.config.below ? "below" : "above";
    row.level = level;
    const std::time_t at = std::time(nullptr);
    row.at = LocalTimeTextOf(at);
    writer_->AddAlarm(row, at);
    sig.raised = in_alarm;
    const ThresholdEvent event{key, sig.config.field->name, in_alarm, sig.config.below};
    Notify([&](HostObserver& o) { o.OnThreshold(d->info, event); });
    JX3_LOG_WARN(d->name << ": alarm " << (in_alarm ? "raised" : "cleared") << ": "
                         << KeyForLog(key) << " " << JsonFloat(value)
                         << (sig.config.below ? " below " : " above ") << JsonFloat(threshold)
                         << (in_alarm ? "" : " no longer"));
    unprinted_.push_back(AlarmLine(row, value, threshold));
    return in_alarm ? level : 0;
}

int BenchHost::SaveDeviceHistory(ZRNVDevice& dev, const unsigned char* data, unsigned int len) {
    Device* d = Find(dev);
    if (d == nullptr) return -1;
    PublishedRecord published;
    uint64_t ticket = 0;
    if (d->restoring) {
        // The record's history row was written when it was polled; this is
        // not a new reading.
        published.saved_at = d->restored_saved_at;
        published.unix_time = LocalSecondsOf(d->restored_saved_at).value_or(0);
        published.restored = true;
        published.annex = d->restored_annex;
        if (d->have_pending) {
            published.record = d->pending;
        } else {
            published.record.assign(data, data + len);
        }
    } else {
        published.unix_time = std::time(nullptr);
        published.saved_at = LocalTimeTextOf(published.unix_time);
        published.annex = d->annex;
        ticket = writer_->AddHistory(d->data_id, published.saved_at,
                                     static_cast<int64_t>(published.unix_time), data, len,
                                     d->annex ? jx3::AnnexText(*d->annex) : "");
        published.record.assign(data, data + len);
    }
    unnotified_.push_back({d, std::move(published), ticket});
    // Printed once its history row is committed (FlushLines): while the
    // database works, a line on standard output always has its row,
    // whenever the host is killed.
    PrintPending(*d);
    return 0;
}

jx3::Annex BenchHost::RoundAnnex(Device& d) {
    std::vector<jx3::TooLarge> large;
    jx3::Annex annex =
        jx3::AnnexOf(d.round_answers[0], d.round_answers[1], d.round_answers[2], &large);
    for (const jx3::TooLarge& t : large) {
        const uint64_t bit = uint64_t{1} << t.field;
        if ((d.large_logged & bit) != 0) continue;
        d.large_logged |= bit;
        const jx3::ReadingRow* r = jx3::ReadingByMember(jx3::kFields[t.field].name);
        JX3_LOG_WARN(d.name << ": the UPS sent \"" << Printable(t.text) << "\" for "
                            << (r != nullptr ? r->name : jx3::kFields[t.field].name)
                            << ", too large for its field; shown as absent");
    }
    return annex;
}

void BenchHost::PrintPending(Device& d) {
    if (!d.have_pending) return;
    d.have_pending = false;
    if (d.pending.size() != sizeof(JX3_50M_Data_t)) {
        JX3_LOG_WARN(d.name << ": published " << d.pending.size() << " bytes of type "
                            << d.pending_type << ", not a record this host decodes; not printed");
        return;
    }
    RecordLineInfo info;
    info.restored = d.restoring;
    info.charge_low = config_.charge_low;
    if (d.annex) info.annex = &*d.annex;
    unprinted_.push_back(RecordLine(d.pending_type, d.data_id, d.pending.data(), info));
    if (d.restoring) return;
    d.round_published = true;
    ++d.published;
    if (config_.rounds == 0) return;
    for (const auto& other : devices_)
        if (other->published < config_.rounds) return;
    Stop(status_);
}

// Writes what the plug-in's calls queued since the last time, then
// publishes the records and prints their lines, in the order they came.
// A write that fails stops nothing: the rows stay held (StoreWriter) and
// the records go to the exports without a row (seq 0); once written they
// are handed over again (OnStoredLate).
void BenchHost::FlushLines() {
    std::vector<HeldHistory> written;
    bool attempted = false;
    if (!writer_->empty() && (!store_state_.failing || Clock::now() >= store_retry_at_)) {
        attempted = true;
        // Catching up after a failure goes a chunk per pass, so that a
        // long backlog does not hold the loop.
        StoreWriter::Result r = writer_->Write(
            store_state_.failing || writer_->held() > kCatchUpRows ? kCatchUpRows
                                                                   : writer_->held());
        // The log may hold the room the write needs.
        if (!r.ok && store_->Checkpoint()) r = writer_->Write(kCatchUpRows);
        if (r.ok) {
            written = std::move(r.written);
        } else {
            StoreFailed(r.error);
        }
    }
    std::map<uint64_t, int64_t> seq_of;
    for (HeldHistory& h : written) {
        if (!h.announced) {
            seq_of[h.ticket] = h.seq;
            continue;
        }
        const Device* d = nullptr;
        for (const auto& dev : devices_)
            if (dev->data_id == h.data_id) d = dev.get();
        if (d == nullptr) continue;
        PublishedRecord rec;
        rec.seq = h.seq;
        rec.saved_at = std::move(h.saved_at);
        rec.unix_time = static_cast<std::time_t>(h.saved_unix);
        rec.record = std::move(h.record);
        Notify([&](HostObserver& o) { o.OnStoredLate(d->info, rec); });
    }
    for (Unnotified& u : unnotified_) {
        const auto seq = seq_of.find(u.ticket);
        if (seq != seq_of.end()) u.record.seq = seq->second;
        Notify([&](HostObserver& o) { o.OnPublished(u.device->info, u.record); });
        StateOfRecord(*u.device, u.record);
    }
    unnotified_.clear();
    // Every row still held has been published without its row.
    writer_->AnnounceAll();
    if (attempted && store_state_.failing && writer_->empty()) StoreRecovered();
    if (attempted || store_state_.failing) ReportStoreState();
    if (!writer_->empty()) ScheduleStoreRetry();
    Notify([](HostObserver& o) { o.OnLoopPass(); });
    // Queued, never waited for: a reader that stalls costs it lines, not the
    // polling (the rows are committed already).
    for (const std::string& line : unprinted_)
        if (!out_.Write(line)) break;
    unprinted_.clear();
}

void BenchHost::StoreFailed(const std::string& error) {
    const auto now = Clock::now();
    ++store_state_.failures;
    store_state_.error = error;
    store_retry_at_ = now + Seconds(kStoreRetry);
    const std::size_t limit = writer_->limit();
    if (!store_state_.failing) {
        store_state_.failing = true;
        failing_since_ = std::time(nullptr);
        // Retries do not hold the loop for a lock another writer keeps.
        store_->SetBusyWait(kRetryBusyWaitMs);
        outage_failures_ = 0;
        outage_dropped_from_ = writer_->dropped();
        store_logged_at_ = now;
        JX3_LOG_ERROR("database write failed: "
                      << error << "; polling goes on, the records wait in memory (up to " << limit
                      << ") and are written once the database takes them");
    } else if (now - store_logged_at_ >= Seconds(kStoreLogEvery)) {
        store_logged_at_ = now;
        JX3_LOG_WARN("database writes still failing: "
                     << error << "; " << writer_->held() << " records wait in memory, "
                     << writer_->dropped() - outage_dropped_from_ << " dropped, "
                     << outage_failures_ + 1 << " failed writes so far");
    }
    ++outage_failures_;
}

void BenchHost::StoreRecovered() {
    store_state_.failing = false;
    store_->SetBusyWait(kBusyWaitMs);
    store_state_.error.clear();
    JX3_LOG("database writes again after "
            << outage_failures_ << " failed writes: every record held is written"
            << (writer_->dropped() > outage_dropped_from_
                    ? ", " + std::to_string(writer_->dropped() - outage_dropped_from_) +
                          " dropped while the queue was full"
                    : std::string(", none dropped")));
}

void BenchHost::ReportStoreState() {
    const std::size_t held = writer_->held();
    const uint64_t dropped = writer_->dropped();
    if (held == store_state_.held && dropped == store_state_.dropped &&
        store_state_.failing == reported_failing_ && store_state_.failures == reported_failures_)
        return;
    if (dropped > store_state_.dropped && !dropping_logged_) {
        dropping_logged_ = true;
        JX3_LOG_WARN("database: the queue of records not written is full ("
                     << writer_->limit() << "); the oldest are dropped until writes succeed");
    }
    if (!store_state_.failing) dropping_logged_ = false;
    store_state_.held = held;
    store_state_.dropped = dropped;
    reported_failing_ = store_state_.failing;
    reported_failures_ = store_state_.failures;
    Notify([&](HostObserver& o) { o.OnStoreState(store_state_); });
    state_file_->Write(store_state_, failing_since_, true);
}

// A retry is due even when no round ends (every port closed).
void BenchHost::ScheduleStoreRetry() {
    if (retry_scheduled_) return;
    retry_scheduled_ = true;
    const auto at = store_state_.failing ? store_retry_at_ : Clock::now();
    store_timer_.expires_at(at);
    store_timer_.async_wait([this](const boost::system::error_code& ec) {
        retry_scheduled_ = false;
        if (ec || stopping_) return;
        // The pass that follows this handler writes (PollLoop).
    });
}

StoreState BenchHost::StoreStatus() const {
    return store_state_;
}

void BenchHost::DatabaseFailed(const std::exception& e) {
    JX3_LOG_ERROR("database read failed: " << e.what());
}

// The last chance of the rows still held: written now, whatever the retry
// time says, or named as lost.
void BenchHost::WriteHeldAtStop() {
    if (writer_->empty()) return;
    StoreWriter::Result r = writer_->Write(SIZE_MAX);
    if (r.ok) {
        if (store_state_.failing) StoreRecovered();
        ReportStoreState();
        return;
    }
    JX3_LOG_ERROR("stopping with " << writer_->held()
                                   << " records not written to the database: " << r.error);
    status_ = 1;
}

void BenchHost::ScheduleRetention(double after_s) {
    retention_timer_.expires_after(Seconds(after_s));
    retention_timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec || stopping_) return;
        RetentionBatchNow();
    });
}

// One batch between rounds' answers: a device gathering an answer is not
// kept waiting by it.
void BenchHost::RetentionBatchNow() {
    for (const auto& d : devices_) {
        if (d->gather_at) {
            ScheduleRetention(kRetentionWait);
            return;
        }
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
    if (b.kind == RetentionBatch::Kind::Backfilled) {
        if (!b.more)
            JX3_LOG(
                "database: every history row from before the update has its saved time in "
                "epoch seconds now; --since, --until and retention see them all");
    } else if (b.kind != RetentionBatch::Kind::None) {
        const RetentionConfig& rc = config_.retention;
        const std::string span = LocalTimeTextOf(static_cast<std::time_t>(b.from)) + " to " +
                                 LocalTimeTextOf(static_cast<std::time_t>(b.to));
        std::string undelivered;
        if (b.undelivered > 0)
            undelivered = "; " + std::to_string(b.undelivered) +
                          " of them not delivered by MQTT yet" +
                          (b.kind == RetentionBatch::Kind::Capped
                               ? std::string(" (the size cap comes first)")
                               : " (older than the outbox limit of " +
                                     std::to_string(rc.outbox_days) + " days)");
        if (b.kind == RetentionBatch::Kind::Expired) {
            JX3_LOG("retention: deleted " << b.deleted << " history rows older than "
                                          << rc.keep_days << " days (saved " << span << ")"
                                          << undelivered);
        } else if (b.kind == RetentionBatch::Kind::Thinned && b.deleted == 0) {
            // Nothing deleted (every row of the minutes was kept): no line.
        } else if (b.kind == RetentionBatch::Kind::Thinned) {
            JX3_LOG("retention: thinned the history saved " << span << ": deleted " << b.deleted
                                                            << " rows, kept " << b.kept
                                                            << undelivered);
        } else {
            JX3_LOG("retention: the database is over its cap of "
                    << rc.max_bytes << " bytes: deleted the " << b.deleted
                    << " oldest history rows (saved " << span << ")" << undelivered);
        }
    }
    // A batch that did something is followed by the next soon: what is
    // due after it (thinning after the deletion by age) need not wait.
    ScheduleRetention(b.kind != RetentionBatch::Kind::None ? kRetentionBusy : kRetentionIdle);
}

// --- the poll loop ------------------------------------------------------------

int BenchHost::Run(Store& store, const std::vector<std::string>& ports) {
    store_ = &store;
    writer_ = std::make_unique<StoreWriter>(store, config_.store_queue);
    const int charge_low = config_.charge_low;
    retention_ = std::make_unique<Retention>(
        store, config_.retention, [charge_low](const std::vector<unsigned char>& rec) {
            return rec.size() == sizeof(JX3_50M_Data_t)
                       ? jx3::Decode(rec.data(), nullptr, charge_low).status
                       : std::string("-");
        });
    for (const std::string& step : store.migrated())
        JX3_LOG("database " << store.path() << " brought up to date: " << step);
    try {
        if (retention_->Backfilling())
            JX3_LOG(
                "database: the history rows from before the update get their saved times in "
                "epoch seconds while the host polls, newest first; until then --since, "
                "--until and retention leave the older ones out");
    } catch (const DbError& e) {
        DatabaseFailed(e);
    }
    state_file_ = std::make_unique<StateFile>(StateFilePath(store.path()));
    state_file_->Write(store_state_, 0, true);
    struct Release {
        BenchHost& host;
        ~Release() {
            host.state_file_->Write(host.store_state_, host.failing_since_, false);
            host.state_file_.reset();
            host.retention_.reset();
            host.writer_.reset();
            host.store_ = nullptr;
        }
    } release{*this};
    out_.on_error = [this](int error) {
        JX3_LOG_ERROR("cannot write standard output: " << std::strerror(error)
                                                       << "; stopping (every record is stored)");
        status_ = 1;
        Stop(1);
    };
    out_.Attach(io_);
    struct Finish {
        JsonOut& out;
        ~Finish() { out.Finish(kFinishIdle); }
    } finish{out_};
    for (std::size_t k = 0; k < devices_.size() && k < ports.size(); ++k) {
        Device& d = *devices_[k];
        d.path = ports[k];
        d.name = "data id " + std::to_string(d.data_id) + " on " + d.path;
        d.info.port = d.path;
    }
    states_ = std::make_unique<jx3state::UpsStates>(
        config_.interval, config_.charge_low, [this](const UpsInfo& u, const UpsState& s) {
            Notify([&](HostObserver& o) { o.OnState(u, s); });
        });
    states_->SetUpses(Upses());
    try {
        for (auto& d : devices_)
            for (auto& [key, sig] : d->signals) sig.raised = store.AlarmRaised(d->data_id, key);
    } catch (const DbError& e) {
        JX3_LOG_ERROR(e.what());
        return 1;
    }
    for (auto& d : devices_) {
        Restore(*d);
        FlushLines();
        if (stopping_) return status_;
    }
    // What is still raised after the restored records' checks: an operator
    // restarting the host sees what it is already alarmed about.
    try {
        for (auto& d : devices_)
            for (const AlarmRow& a : store.RaisedAlarms(d->data_id))
                JX3_LOG_WARN("data id " << d->data_id
                                        << ": alarm still raised: " << AlarmSummary(a));
    } catch (const DbError& e) {
        JX3_LOG_ERROR(e.what());
        return 1;
    }

    WaitForSignal();
    starting_ = true;
    for (auto& d : devices_) TryOpen(*d);
    starting_ = false;
    if (!stopping_) {
        const std::vector<UpsInfo> upses = Upses();
        Notify([&](HostObserver& o) { o.OnReady(upses); });
        for (auto& d : devices_)
            for (const auto& [key, sig] : d->signals)
                if (sig.raised) {
                    const ThresholdEvent event{key, sig.config.field->name, true, sig.config.below};
                    Notify([&](HostObserver& o) { o.OnThreshold(d->info, event); });
                }
        ScheduleRetention(kRetentionFirst);
        PollLoop();
    }
    WriteHeldAtStop();
    Notify([](HostObserver& o) { o.OnStopping(); });

    for (auto& d : devices_) {
        boost::system::error_code ec;
        d->port.close(ec);
        if (d->parked_fd >= 0) ::close(d->parked_fd);
        d->parked_fd = -1;
    }
    out_.Finish(kFinishIdle);
    return status_;
}

void BenchHost::WaitForSignal() {
    signals_.async_wait([this](const boost::system::error_code& ec, int signo) {
        if (ec) return;
        if (signo == SIGHUP) {
            if (reload_) {
                JX3_LOG("signal " << signo << " (" << strsignal(signo) << "): reloading");
                reload_();
            } else {
                JX3_LOG("signal " << signo << " (" << strsignal(signo)
                                  << "): nothing to reload; polling on");
            }
        } else if (signo == SIGUSR1) {
            LogStatus();
        } else {
            JX3_LOG("signal " << signo << " (" << strsignal(signo) << "): stopping");
            Stop(status_);
            return;
        }
        if (!stopping_) WaitForSignal();
    });
}

void BenchHost::LogStatus() {
    for (const auto& d : devices_) {
        const char* port = d->state == Device::State::Closed    ? "closed"
                           : d->state == Device::State::InRound ? "open, in a round"
                                                                : "open, between rounds";
        JX3_LOG(d->name << ": status: port " << port << ", " << d->round_no << " rounds started, "
                        << d->published << " records published");
    }
    const StoreState& st = store_state_;
    JX3_LOG("database: status: " << (st.failing ? "writes failing (" + st.error + ")"
                                                : std::string("writes succeed"))
                                 << ", " << (writer_ ? writer_->held() : 0)
                                 << " records waiting in memory, " << st.failures
                                 << " failed writes and " << st.dropped
                                 << " records dropped since the start");
}

template <typename F>
bool BenchHost::PluginCall(Device& d, const char* doing, F&& f) {
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        JX3_LOG_ERROR(d.name << ": the plug-in failed " << doing << ": " << e.what());
    } catch (...) {
        JX3_LOG_ERROR(d.name << ": the plug-in failed " << doing
                             << ": it threw something that is not a std::exception");
    }
    Stop(1);
    return false;
}

// The event loop. It only ever sleeps in the kernel's wait for the ports,
// sockets and timers; after each pass it commits what the pass wrote and
// prints the lines of it (FlushLines). While an answer trickles in, its
// port's read is not armed until the rest should be in (PlanNextRead), so
// a port costs one wake-up per answer rather than one per byte, and nothing
// else waits on the line's pace.
void BenchHost::PollLoop() {
    while (!stopping_ && !io_.stopped()) {
        if (io_.run_one() == 0) break;
        io_.poll();  // what else is ready shares the commit below
        FlushLines();
    }
    FlushLines();
}

void BenchHost::Restore(Device& d) {
    std::optional<CachedRecord> cached;
    try {
        cached = store_->LoadCache(d.data_id);
    } catch (const DbError& e) {
        JX3_LOG_ERROR(e.what());
        Stop(1);
        return;
    }
    if (!cached) return;
    const std::string bytes(cached->record.begin(), cached->record.end());
    d.restoring = true;
    d.restored_record = cached->record;
    d.restored_saved_at = cached->saved_at;
    d.restored_annex = cached->annex;
    int taken = 0;
    if (!PluginCall(d, "restoring its cached record",
                    [&] { taken = d.dev->LoadFromCache(bytes); })) {
        d.restoring = false;
        return;
    }
    PrintPending(d);
    d.restoring = false;
    d.restored_record.clear();
    d.restored_annex.reset();
    if (taken != 0) {
        JX3_LOG("data id " << d.data_id << ": restored the cached record saved at "
                           << cached->saved_at);
    } else {
        JX3_LOG_WARN("data id " << d.data_id << ": the plug-in refused the cached record ("
                                << bytes.size() << " bytes, saved at " << cached->saved_at
                                << "); polling without it");
    }
}

void BenchHost::TryOpen(Device& d) {
    if (stopping_) return;
    const int baud = d.dev->baud_rate_;
    std::string error;
    bool taken = false;
    const int fd = OpenSerial(d.path, baud, &error, &taken);
    boost::system::error_code ec;
    if (fd >= 0) {
        d.port.assign(fd, ec);
        if (ec) {
            ::close(fd);
            error = ec.message();
        }
    }
    if (fd < 0 || ec) {
        // A port another program holds is refused at start, where the admin
        // who just started the host sees it; later it is one more failure
        // to try again.
        if (taken && starting_) {
            JX3_LOG_ERROR(d.name << ": " << error);
            Stop(2);
            return;
        }
        ScheduleReopen(d, "cannot open the port: " + error);
        return;
    }
    JX3_LOG(d.name << ": port open, " << baud << " baud 8N1");
    d.state = Device::State::Idle;
    PortChanged(d, true);
    d.last_open_error.clear();
    d.answer_so_far.clear();
    // What a line carries just after it is opened is unknown: the first round
    // waits for it to be quiet too.
    d.last_rx = Clock::now();
    d.late_bytes = 0;
    d.late_quote.clear();
    StartRead(d);
    StartRound(d);
    d.next_tick = Clock::now() + Seconds(config_.interval);
    ScheduleTick(d);
}

void BenchHost::ScheduleReopen(Device& d, const std::string& why) {
    // Every attempt is logged until the delay reaches its cap; after that
    // only a change of the reason, so a port unplugged for hours does not
    // fill the log.
    if (why != d.last_open_error || d.reopen_delay < kMaxReopenDelay)
        JX3_LOG_WARN(d.name << ": " << why << "; trying again in " << SecondsText(d.reopen_delay));
    d.last_open_error = why;
    d.reopen_timer.expires_after(Seconds(d.reopen_delay));
    d.reopen_timer.async_wait([this, &d](const boost::system::error_code& ec) {
        if (ec || stopping_) return;
        TryOpen(d);
    });
    d.reopen_delay = std::min(d.reopen_delay * 2.0, kMaxReopenDelay);
}

void BenchHost::PortFailed(Device& d, const std::string& why) {
    if (d.state == Device::State::Closed) return;
    const bool in_round = d.RoundOpen();
    ++d.gen;
    d.state = Device::State::Closed;
    d.tick.cancel();
    d.round_timer.cancel();
    d.quiet_timer.cancel();
    d.answer_timer.cancel();
    d.awaiting_quiet = false;
    // The plug-in's step goes with the round: nothing it gets later is an
    // answer to a command of this one.
    if (in_round) d.dev->Reset();
    boost::system::error_code ignored;
    d.port.close(ignored);
    if (d.parked_fd >= 0) ::close(d.parked_fd);
    d.parked_fd = -1;
    d.writing = false;
    d.out_pending.clear();
    d.answer_so_far.clear();
    d.gather_at.reset();
    d.gathering = false;
    d.answer_bytes = 0;
    d.gather_timer.cancel();
    PortChanged(d, false);
    if (in_round) Notify([&](HostObserver& o) { o.OnRoundEnded(d.info, RoundEnd::Abandoned); });
    ScheduleReopen(
        d, "port failed (" + why + "), closed" +
               (in_round ? "; round " + std::to_string(d.round_no) + " abandoned" : std::string()));
}

void BenchHost::StartRead(Device& d) {
    const uint64_t gen = d.gen;
    d.port.async_read_some(asio::buffer(d.rbuf),
                           [this, &d, gen](const boost::system::error_code& ec, std::size_t n) {
                               if (stopping_ || gen != d.gen) return;
                               if (ec) {
                                   PortFailed(d, ec.message());
                                   return;
                               }
                               PlanNextRead(d, n);
                               OnBytes(d, n);
                               if (stopping_ || gen != d.gen) return;
                               if (d.gather_at) {
                                   ReadLater(d);
                               } else {
                                   StartRead(d);
                               }
                           });
}

// The rest of a trickling answer waits in the port until it should be in.
// The port leaves the loop's wait set meanwhile: a pseudo-terminal or tty
// wakes whoever waits on it for every byte, read or not.
void BenchHost::ReadLater(Device& d) {
    if (d.writing) {
        // Releasing the port would abort the write; read on as it comes.
        d.gather_at.reset();
        StartRead(d);
        return;
    }
    d.parked_fd = d.port.release();
    const uint64_t gen = d.gen;
    d.gather_timer.expires_at(*d.gather_at);
    d.gather_timer.async_wait([this, &d, gen](const boost::system::error_code& ec) {
        if (ec || stopping_ || gen != d.gen) return;
        Unpark(d);
    });
}

// Puts a parked port back on the loop and reads it (the round ended, a new
// one started, or the rest of an answer is due).
void BenchHost::Unpark(Device& d) {
    d.gather_timer.cancel();
    if (d.parked_fd < 0) return;
    const int fd = d.parked_fd;
    d.parked_fd = -1;
    d.gather_at.reset();
    boost::system::error_code ec;
    d.port.assign(fd, ec);
    if (ec) {
        ::close(fd);
        PortFailed(d, ec.message());
        return;
    }
    StartRead(d);
}

void BenchHost::PlanNextRead(Device& d, std::size_t n) {
    if (d.state != Device::State::InRound || d.awaiting_quiet) {
        // Bytes outside a round's answers are dropped as they come.
        d.gathering = false;
        d.gather_at.reset();
        d.answer_bytes = 0;
        return;
    }
    const auto* cr = static_cast<const unsigned char*>(std::memchr(d.rbuf.data(), '\r', n));
    if (cr != nullptr) {
        const auto head = static_cast<std::size_t>(cr - d.rbuf.data());
        d.answer_length[d.last_command] = d.answer_bytes + head + 1;
        d.answer_bytes = 0;
        d.gathering = false;
        d.gather_at.reset();
        return;
    }
    d.answer_bytes += n;
    // An answer that came in a block is read on at once.
    const int baud = d.dev->baud_rate_;
    if ((!d.gathering && n > kTrickleBytes) || baud <= 0) return;
    double wait = kGatherBytes;
    const auto last = d.answer_length.find(d.last_command);
    if (last != d.answer_length.end()) {
        const double left = last->second > d.answer_bytes
                                ? static_cast<double>(last->second - d.answer_bytes)
                                : 0.0;
        wait = std::min(left + kGatherMargin, kMaxGatherBytes);
    }
    d.gathering = true;
    d.gather_at = Clock::now() + Seconds(wait * 10.0 / baud);
}

// Hands the plug-in each answer's bytes as they come, but its carriage
// return only once the line has stayed quiet for the window after it
// (AnswerQuiet): a carriage return followed by anything but one line feed
// was not the answer's end, and the round is given up. Once the round has
// ended, the rest of the read is dropped.
void BenchHost::OnBytes(Device& d, std::size_t n) {
    d.last_rx = Clock::now();
    unsigned char* const data = d.rbuf.data();
    std::size_t pos = 0;
    if (d.awaiting_quiet && d.state == Device::State::InRound) pos = InQuietWindow(d, data, 0, n);
    while (pos < n && !stopping_ && d.state == Device::State::InRound && !d.awaiting_quiet) {
        const auto* cr = static_cast<const unsigned char*>(std::memchr(data + pos, '\r', n - pos));
        const std::size_t end = cr != nullptr ? static_cast<std::size_t>(cr - data) : n;
        if (end > pos) OnAnswerBytes(d, data + pos, end - pos);
        pos = end;
        if (cr == nullptr || stopping_ || d.state != Device::State::InRound) break;
        d.awaiting_quiet = true;
        d.lf_taken = false;
        pos = InQuietWindow(d, data, pos + 1, n);
    }
    if (pos < n) DropLate(d, data + pos, n - pos);
}

// Bytes that came after a held carriage return: one line feed belongs to
// it, anything else gives the round up. Returns how far the bytes were used.
std::size_t BenchHost::InQuietWindow(Device& d, const unsigned char* data, std::size_t pos,
                                     std::size_t n) {
    if (pos < n && data[pos] == '\n' && !d.lf_taken) {
        d.lf_taken = true;
        ++pos;
    }
    if (pos < n) {
        std::string after(reinterpret_cast<const char*>(data + pos),
                          std::min(n - pos, kAnswerQuote));
        RoundWarning(
            d,
            "answers to \"" + Printable(d.last_command) + "\" went on after their carriage return",
            d.name + ": round " + std::to_string(d.round_no) + ": the answer \"" +
                Printable(d.answer_so_far) + "\" to \"" + Printable(d.last_command) +
                "\" went on after its carriage return (\"" + Printable(after) +
                (n - pos > after.size() ? "..." : "") +
                "\"): it was not the end; no record this round");
        EndRound(d, RoundEnd::Refused);
        return pos;
    }
    const uint64_t gen = d.gen;
    const uint64_t round = d.round_no;
    d.answer_timer.expires_after(QuietWindow(d));
    d.answer_timer.async_wait([this, &d, gen, round](const boost::system::error_code& ec) {
        if (ec || stopping_ || gen != d.gen || d.round_no != round || !d.awaiting_quiet) return;
        AnswerQuiet(d);
    });
    return n;
}

Clock::duration BenchHost::QuietWindow(const Device& d) const {
    if (config_.answer_quiet) return Seconds(*config_.answer_quiet);
    const int baud = d.dev->baud_rate_;
    return baud > 0 ? Seconds(kAnswerQuietBytes * 10.0 / baud) : Clock::duration::zero();
}

// The window after a carriage return has passed. Bytes the port holds but
// the loop has not read yet came within it as far as anyone can tell: they
// are read first, and decide.
void BenchHost::AnswerQuiet(Device& d) {
    int waiting = 0;
    if (::ioctl(d.port.native_handle(), FIONREAD, &waiting) == 0 && waiting > 0) {
        const uint64_t gen = d.gen;
        const uint64_t round = d.round_no;
        d.answer_timer.expires_after(std::chrono::milliseconds(1));
        d.answer_timer.async_wait([this, &d, gen, round](const boost::system::error_code& ec) {
            if (ec || stopping_ || gen != d.gen || d.round_no != round || !d.awaiting_quiet) return;
            AnswerQuiet(d);
        });
        return;
    }
    d.awaiting_quiet = false;
    unsigned char cr[1] = {'\r'};
    OnAnswerBytes(d, cr, 1);
}

void BenchHost::DropLate(Device& d, const unsigned char* data, std::size_t n) {
    d.late_bytes += n;
    for (std::size_t i = 0; i < n && d.late_quote.size() < kAnswerQuote; ++i)
        d.late_quote += static_cast<char>(data[i]);
}

void BenchHost::OnAnswerBytes(Device& d, unsigned char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const char c = static_cast<char>(bytes[i]);
        if (c == '\r') {
            d.last_answer.swap(d.answer_so_far);
            d.answer_so_far.clear();
            const std::size_t k = CommandIndex(d.last_command);
            if (k < d.round_answers.size()) d.round_answers[k].swap(d.answer_kept);
            d.answer_kept.clear();
            continue;
        }
        if (d.answer_so_far.size() < kAnswerQuote) d.answer_so_far += c;
        if (d.answer_kept.size() < kAnswerKeep) d.answer_kept += c;
    }
    const int32_t held = d.dev->recv_len_;
    const bool overflow = held < 0 || static_cast<uint64_t>(held) + n >
                                          static_cast<uint64_t>(ZRNSPDevice::kRecvBufSize);
    d.round_published = false;
    bool more = true;
    if (!PluginCall(d, "reading an answer",
                    [&] { more = d.dev->process(bytes, static_cast<unsigned int>(n)); }))
        return;
    PrintPending(d);  // a record published without a history row
    if (stopping_ || more) return;
    if (d.round_published) {
        d.reopen_delay = kFirstReopenDelay;
        EndRound(d, RoundEnd::Published);
        return;
    }
    const std::string to = "to \"" + Printable(d.last_command) + "\"";
    if (overflow) {
        std::ostringstream text;
        text << d.name << ": round " << d.round_no << ": an answer " << to
             << " longer than 4096 bytes was dropped; no record this round";
        RoundWarning(d, "an answer " + to + " longer than 4096 bytes was dropped", text.str());
    } else {
        const std::string kind =
            "the answer \"" + Printable(d.last_answer) + "\" " + to + " was refused";
        RoundWarning(d, kind,
                     d.name + ": round " + std::to_string(d.round_no) + ": " + kind +
                         "; no record this round");
    }
    EndRound(d, RoundEnd::Refused);
}

void BenchHost::StartWrite(Device& d) {
    d.out_inflight.swap(d.out_pending);
    d.out_pending.clear();
    d.writing = true;
    const uint64_t gen = d.gen;
    asio::async_write(d.port, asio::buffer(d.out_inflight),
                      [this, &d, gen](const boost::system::error_code& ec, std::size_t) {
                          if (stopping_ || gen != d.gen) return;
                          d.writing = false;
                          if (ec) {
                              PortFailed(d, "write: " + ec.message());
                              return;
                          }
                          if (!d.out_pending.empty()) StartWrite(d);
                      });
}

void BenchHost::ScheduleTick(Device& d) {
    const uint64_t gen = d.gen;
    d.tick.expires_at(d.next_tick);
    d.tick.async_wait([this, &d, gen](const boost::system::error_code& ec) {
        if (ec || stopping_ || gen != d.gen) return;
        // Rounds keep their rhythm; ticks missed (a stalled machine) are
        // skipped rather than run back to back.
        const auto now = Clock::now();
        d.next_tick += Seconds(config_.interval);
        if (d.next_tick <= now) d.next_tick = now + Seconds(config_.interval);
        StartRound(d);
        if (!stopping_ && gen == d.gen) ScheduleTick(d);
    });
}

void BenchHost::StartRound(Device& d) {
    if (d.state == Device::State::InRound) {
        RoundWarning(d, "rounds still open at the next start",
                     d.name + ": round " + std::to_string(d.round_no) +
                         " still open at the next start; abandoned");
        EndRound(d, RoundEnd::Abandoned);
    } else if (d.state == Device::State::Settling) {
        RoundWarning(d, "rounds abandoned: the line was not quiet for \"RT\\r\"",
                     d.name + ": round " + std::to_string(d.round_no) +
                         " abandoned at the next start: the line was not quiet for \"RT\\r\" (" +
                         std::to_string(d.late_bytes) + " bytes dropped)");
        d.late_bytes = 0;  // each count is logged once
        d.late_quote.clear();
        EndRound(d, RoundEnd::Abandoned);
    }
    d.state = Device::State::Settling;
    Notify([&](HostObserver& o) { o.OnRoundStarted(d.info); });
    const uint64_t round = ++d.round_no;
    const uint64_t gen = d.gen;
    d.round_timer.expires_after(Seconds(config_.round_timeout));
    d.round_timer.async_wait([this, &d, gen, round](const boost::system::error_code& ec) {
        if (ec || stopping_ || gen != d.gen || d.round_no != round || !d.RoundOpen()) return;
        if (d.state == Device::State::Settling) {
            RoundWarning(d, "rounds timed out waiting for a quiet line to send \"RT\\r\"",
                         d.name + ": round " + std::to_string(round) + " timed out after " +
                             SecondsText(config_.round_timeout) +
                             " waiting for a quiet line to send \"RT\\r\" (" +
                             std::to_string(d.late_bytes) + " bytes dropped)");
            d.late_bytes = 0;
            d.late_quote.clear();
        } else {
            const std::string kind =
                "rounds timed out waiting for the answer to \"" + Printable(d.last_command) + "\"";
            RoundWarning(d, kind,
                         d.name + ": round " + std::to_string(round) + " timed out after " +
                             SecondsText(config_.round_timeout) + " waiting for the answer to \"" +
                             Printable(d.last_command) + "\"");
        }
        EndRound(d, RoundEnd::TimedOut);
    });
    d.gather_at.reset();
    d.gathering = false;
    d.answer_bytes = 0;
    Unpark(d);
    if (d.state == Device::State::Closed) return;
    SendWhenQuiet(d);
}

void BenchHost::SendWhenQuiet(Device& d) {
    const int baud = d.dev->baud_rate_;
    const auto quiet_at =
        d.last_rx + (baud > 0 ? Seconds(kQuietBytes * 10.0 / baud) : Clock::duration::zero());
    if (Clock::now() < quiet_at) {
        // Bytes read meanwhile are dropped (OnBytes) and move the time on.
        const uint64_t gen = d.gen;
        const uint64_t round = d.round_no;
        d.quiet_timer.expires_at(quiet_at);
        d.quiet_timer.async_wait([this, &d, gen, round](const boost::system::error_code& ec) {
            if (ec || stopping_ || gen != d.gen || d.round_no != round ||
                d.state != Device::State::Settling)
                return;
            SendWhenQuiet(d);
        });
        return;
    }
    // Bytes the port still holds are as late as those read before; the
    // count goes in the log with them.
    const int fd = d.port.native_handle();
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0)
        d.late_bytes += static_cast<uint64_t>(waiting);
    ::tcflush(fd, TCIFLUSH);
    if (d.late_bytes > 0) {
        JX3_LOG(d.name << ": round " << d.round_no << ": dropped " << d.late_bytes
                       << " late bytes before \"RT\\r\" (\"" << Printable(d.late_quote)
                       << (d.late_bytes > d.late_quote.size() ? "..." : "") << "\")");
    }
    d.late_bytes = 0;
    d.late_quote.clear();
    d.answer_so_far.clear();
    d.answer_kept.clear();
    for (std::string& a : d.round_answers) a.clear();
    d.state = Device::State::InRound;
    PluginCall(d, "starting a round", [&] { d.dev->RefreshStatus(); });
}

// A round ends once. One given up leaves the plug-in in no step (Reset),
// so its late answers are taken by nothing until the next "RT\r".
void BenchHost::EndRound(Device& d, RoundEnd how) {
    d.state = Device::State::Idle;
    d.round_timer.cancel();
    d.quiet_timer.cancel();
    d.answer_timer.cancel();
    d.awaiting_quiet = false;
    d.gather_at.reset();
    d.gathering = false;
    d.answer_bytes = 0;
    if (how != RoundEnd::Published) d.dev->Reset();
    if (how == RoundEnd::Published) RepeatsOf(d).Stopped();
    Notify([&](HostObserver& o) { o.OnRoundEnded(d.info, how); });
    Unpark(d);  // late bytes are read (and dropped) as they come again
}

RepeatLog& BenchHost::RepeatsOf(Device& d) {
    std::unique_ptr<RepeatLog>& r = repeats_[&d];
    if (!r)
        r = std::make_unique<RepeatLog>(d.name,
                                        [](const std::string& line) { JX3_LOG_WARN(line); });
    return *r;
}

void BenchHost::RoundWarning(Device& d, const std::string& kind, const std::string& text) {
    RepeatsOf(d).Warn(kind, text);
}

std::vector<UpsInfo> BenchHost::Upses() const {
    std::vector<UpsInfo> out;
    for (const auto& d : devices_) out.push_back(d->info);
    return out;
}

void BenchHost::Reconfigure(double interval, double round_timeout, const Json::Value& settings,
                            int charge_low) {
    {
        // The scratch device is no device of this host: its calls of the
        // host's reader find nothing to fill.
        std::unique_ptr<ZRNSPDevice, DeviceDelete> scratch(plugin_.Create());
        if (!scratch) throw PluginError("the plug-in's provider created no device");
        scratch->host_sink_ = this;
        try {
            scratch->InitSetting(settings);
        } catch (const std::exception& e) {
            throw PluginError(std::string("the plug-in did not take the settings: ") + e.what());
        }
    }
    config_.interval = interval;
    config_.round_timeout = round_timeout;
    config_.settings = settings;
    config_.charge_low = charge_low;
    // Every export shows the new battery.charge.low and age limit at once.
    if (states_) {
        states_->Retune(interval, charge_low, Clock::now());
        ScheduleStale();
    }
    for (auto& d : devices_) {
        std::map<std::string, Device::Signal> old;
        old.swap(d->signals);
        ZRNSPDevice& dev = *d->dev;
        dev.threshold_value_map_.clear();
        dev.threshold_level_map_.clear();
        dev.ao_signal_names_.clear();
        dev.InitSetting(config_.settings);
        for (auto& [key, sig] : d->signals) {
            const auto was = old.find(key);
            if (was != old.end()) {
                sig.raised = was->second.raised;
                sig.last_reported = was->second.last_reported;
            } else if (store_ != nullptr) {
                try {
                    sig.raised = store_->AlarmRaised(d->data_id, key);
                } catch (const std::exception& e) {
                    // Taken as cleared: the next reading over the threshold
                    // raises it again.
                    DatabaseFailed(e);
                }
            }
        }
    }
}

// --- the exports' state -------------------------------------------------------

void BenchHost::StateOfRecord(const Device& d, const PublishedRecord& rec) {
    if (!states_) return;
    std::vector<ThresholdAlarm> alarms;
    for (const auto& [key, sig] : d.signals) {
        if (!sig.config.threshold) continue;
        ThresholdAlarm a;
        a.signal = key;
        const jx3::ReadingRow* r = jx3::ReadingByMember(sig.config.field->name);
        a.reading = r != nullptr ? r->name : sig.config.field->name;
        a.below = sig.config.below;
        const auto tv = d.dev->threshold_value_map_.find(key);
        a.threshold = tv != d.dev->threshold_value_map_.end() ? tv->second : *sig.config.threshold;
        a.raised = sig.raised;
        alarms.push_back(std::move(a));
    }
    states_->Published(d.info, rec, std::move(alarms), Clock::now(), std::time(nullptr));
    ScheduleStale();
}

void BenchHost::PortChanged(Device& d, bool open) {
    Notify([&](HostObserver& o) { o.OnPortState(d.info, open); });
    if (!states_) return;
    states_->PortState(d.info, open, Clock::now());
    ScheduleStale();
}

void BenchHost::ScheduleStale() {
    if (!stale_timer_) stale_timer_ = std::make_unique<asio::steady_timer>(io_);
    const std::optional<Clock::time_point> next = states_->Tick(Clock::now());
    if (!next) {
        stale_timer_->cancel();
        return;
    }
    stale_timer_->expires_at(*next);
    stale_timer_->async_wait([this](const boost::system::error_code& ec) {
        if (!ec && !stopping_) ScheduleStale();
    });
}

bool BenchHost::ForceShutdown(uint32_t data_id) {
    if (!states_ || !states_->ForceShutdown(data_id, Clock::now())) return false;
    for (const auto& d : devices_)
        if (d->data_id == data_id)
            JX3_LOG_WARN(d->name << ": forced shutdown set by a primary client; held until the "
                                    "host stops");
    return true;
}

const UpsState* BenchHost::State(uint32_t data_id) const {
    return states_ ? states_->Find(data_id) : nullptr;
}

void BenchHost::Stop(int status) {
    if (stopping_) return;
    stopping_ = true;
    status_ = status;
    io_.stop();
}

}  // namespace jx3host
