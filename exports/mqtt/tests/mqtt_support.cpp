/*
 * Runs mosquitto and mosquitto_sub as child processes and turns what they print, and what the host
 * under test stores in its SQLite file, into values a test can compare. A broker must have its
 * port before a subscriber is built, since the subscriber's command line takes it from there.
 * Messages collect in the subscriber as a test waits on a condition, and the helpers after it
 * reduce them to seqs per data id. The same shape is read from the database, so sent and stored
 * records can be matched. Waiting is done by polling against a steady-clock deadline.
 */
#include "exports/mqtt/tests/mqtt_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <set>
#include <stdexcept>
#include <thread>

namespace mqtt_test {

// Binding to port 0 lets the kernel choose; getsockname then tells which port it chose. The socket
// is closed before returning, so the port is not reserved for the caller.
int FreePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(s);
    return ntohs(a.sin_port);
}

namespace {

// Runs one query on a read-only connection; the host writes beside it (WAL).
void Query(const std::string& db, const std::string& sql,
           const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3* h = nullptr;
    // SQLite can hand back a handle even when opening fails, so it is closed on this path too. The
    // row callback is then not called, and callers return their empty map or 0.
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return;  // not there yet
    }
    // A read that meets a lock retries for up to five seconds before it gives up.
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    // A statement that does not prepare, for example because its table does not exist yet, gives
    // no rows. Finalizing the null statement afterwards does nothing.
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
    sqlite3_close(h);
}

}  // namespace

Broker::Broker(const e2e::TempDir& dir, const std::string& password_file, bool start,
               const std::string& listener_conf)
    : dir_(dir.path()), password_file_(password_file), listener_conf_(listener_conf) {
    if (start) {
        Start();
    } else {
        // Choosing the port now makes port() and url() usable before the broker runs, and Start()
        // will then keep to this port.
        port_ = FreePort();
    }
}

Broker::~Broker() {
    if (process_) process_->Kill(SIGKILL);
}

void Broker::Start() {
    // A port another program takes between the probe and the broker's bind
    // makes the broker fail at once; a first start then takes another port.
    const bool fixed = port_ != 0;
    // Whether the port is fixed is decided before the loop, because the loop sets port_ itself. A
    // fixed port is tried again unchanged, as clients already hold its number.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!fixed) port_ = FreePort();
        // The extra lines follow the listener line directly because mosquitto applies listener
        // options to the listener named last. They must end in a newline, as the next setting is
        // appended straight after them.
        std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n" + listener_conf_;
        conf += password_file_.empty()
                    ? "allow_anonymous true\n"
                    : "allow_anonymous false\npassword_file " + password_file_ + "\n";
        conf += "persistence true\npersistence_location " + dir_ + "/\n";
        // Started as root, the broker would switch to its own user, who
        // cannot write its persistence file into the test's folder.
        if (::geteuid() == 0) conf += "user root\n";
        // A file, not a pipe: a broker logging every message would block
        // on a full pipe while the test waits for something else.
        conf += "log_dest file " + LogPath() + "\nlog_type all\nlog_timestamp false\n";
        e2e::WriteFile(dir_ + "/mosquitto.conf", conf);
        // The log file is shared by all runs, so its length is noted before the launch. If earlier
        // runs left 1200 bytes, WaitForLog searches from offset 1200 and an old " running" line
        // cannot pass for the new start.
        run_from_ = Log().size();
        process_ = std::make_unique<e2e::Process>(
            std::vector<std::string>{JX3_MOSQUITTO, "-c", dir_ + "/mosquitto.conf"});
        if (WaitForLog(" running", 20.0)) return;
        process_->Kill(SIGKILL);
        process_->Wait(10.0);
        // The error text is saved before the process object goes, so that the final exception can
        // show every failed attempt.
        start_errors_ += process_->Err();
        process_.reset();
    }
    throw std::runtime_error("mosquitto did not start:\n" + Log() + start_errors_);
}

std::string Broker::LogPath() const {
    return dir_ + "/mosquitto.log";
}

// Counts over the whole file, unlike WaitForLog, so lines of earlier runs count too. The log is
// looked at before the process, so a stopped broker can still give true.
bool Broker::WaitForCount(const std::string& text, std::size_t n, double timeout_s) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        if (e2e::LinesWith(Log(), text).size() >= n) return true;
        if (!process_ || std::chrono::steady_clock::now() >= deadline) return false;
        // Reads its standard error meanwhile, and waits a little.
        process_->WaitForStderr("\x01", 0.05);
    }
}

void Broker::Stop() {
    if (!process_) return;
    // SIGTERM lets mosquitto save its sessions and queued messages on the way out, which SIGKILL
    // would not. port_ stays set, so a later Start() uses it again.
    process_->Kill(SIGTERM);
    process_->Wait(20.0);
    process_.reset();
}

std::string Broker::Log() const {
    return e2e::Exists(LogPath()) ? e2e::ReadFile(LogPath()) : std::string();
}

bool Broker::WaitForLog(const std::string& text, double timeout_s) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        if (!process_) return false;
        const std::string log = Log();
        // A match has to begin at or after run_from_.
        if (log.size() > run_from_ && log.find(text, run_from_) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        process_->WaitForStderr("\x01", 0.05);
    }
}

// Returns once the process is launched, not once it is subscribed; a test that needs the
// subscription in place waits for the SUBACK in the broker's log.
Subscriber::Subscriber(const Broker& broker, const std::string& id,
                       const std::vector<std::string>& topics, bool persistent,
                       const std::vector<std::string>& login) {
    std::vector<std::string> argv = {JX3_MOSQUITTO_SUB,
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(broker.port()),
                                     "-v",
                                     "-q",
                                     "1",
                                     "-i",
                                     id};
    // Turns off the clean session, so the broker keeps the subscriptions and queues QoS 1 messages
    // for this id while it is away.
    if (persistent) argv.push_back("-c");
    if (login.size() == 2) argv.insert(argv.end(), {"-u", login[0], "-P", login[1]});
    for (const std::string& t : topics) {
        argv.push_back("-t");
        argv.push_back(t);
    }
    process_ = std::make_unique<e2e::Process>(argv);
}

// Messages pile up over calls, so `done` sees everything since construction, not just what is new.
// If it already holds, nothing is read.
bool Subscriber::WaitFor(const std::function<bool(const std::vector<Message>&)>& done,
                         double timeout_s) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!done(messages_)) {
        const double left =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        const std::optional<std::string> line = process_->ReadLine(left);
        // No line came in the time left. `done` is asked once more because it may depend on more
        // than the messages, such as the database, which can have changed meanwhile.
        if (!line) return done(messages_);
        // Only the first space separates topic from payload, so "jx3/jx3-1/availability online"
        // splits into two and later spaces stay in the payload.
        const std::size_t space = line->find(' ');
        if (space == std::string::npos) {
            messages_.push_back({*line, ""});
        } else {
            messages_.push_back({line->substr(0, space), line->substr(space + 1)});
        }
    }
    return true;
}

std::vector<Json::Value> States(const std::vector<Message>& messages) {
    std::vector<Json::Value> out;
    for (const Message& m : messages) {
        // The suffix must end the topic and leave something before it: "jx3/jx3-1/state" has 15
        // characters, so its last 6 are compared from position 9.
        for (const std::string suffix : {"/state", "/record"})
            if (m.topic.size() > suffix.size() &&
                m.topic.compare(m.topic.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(e2e::ParseJson(m.payload));
    }
    return out;
}

std::map<uint32_t, std::vector<int64_t>> FirstArrivals(const std::vector<Message>& messages) {
    std::map<uint32_t, std::vector<int64_t>> out;
    std::map<uint32_t, std::set<int64_t>> seen;
    for (const Json::Value& s : States(messages)) {
        const auto id = static_cast<uint32_t>(s["data_id"].asUInt());
        const int64_t seq = s["seq"].asInt64();
        // Arrivals 3, 4, 3, 5 give 3, 4, 5. Nothing is sorted, so a seq that comes late stays in
        // its late place and the caller can see the disorder.
        if (seen[id].insert(seq).second) out[id].push_back(seq);
    }
    return out;
}

std::map<uint32_t, std::vector<int64_t>> HistorySeqs(const std::string& db) {
    std::map<uint32_t, std::vector<int64_t>> out;
    Query(db, "SELECT data_id, seq FROM history ORDER BY seq", [&](sqlite3_stmt* st) {
        out[static_cast<uint32_t>(sqlite3_column_int64(st, 0))].push_back(
            sqlite3_column_int64(st, 1));
    });
    return out;
}

// True when the history is empty or unreadable, so make sure first that the rows exist. With
// `upto` 5 and rows (1, 4), (2, 5), (1, 6), only the first two must have arrived. The database is
// read afresh on each call.
bool AllArrived(const std::vector<Message>& messages, const std::string& db, int64_t upto) {
    std::set<std::pair<uint32_t, int64_t>> got;
    for (const auto& [id, seqs] : FirstArrivals(messages))
        for (const int64_t s : seqs) got.insert({id, s});
    for (const auto& [id, seqs] : HistorySeqs(db))
        for (const int64_t s : seqs)
            if (s <= upto && got.count({id, s}) == 0) return false;
    return true;
}

int64_t MaxSeq(const std::string& db) {
    int64_t max = 0;
    // MAX over no rows is NULL; COALESCE makes that 0.
    Query(db, "SELECT COALESCE(MAX(seq), 0) FROM history",
          [&](sqlite3_stmt* st) { max = sqlite3_column_int64(st, 0); });
    return max;
}

// A data id without a row is absent from the map, so indexing the result with it gives 0.
std::map<uint32_t, int64_t> Delivered(const std::string& db) {
    std::map<uint32_t, int64_t> out;
    Query(db, "SELECT data_id, seq FROM mqtt_delivered", [&](sqlite3_stmt* st) {
        out[static_cast<uint32_t>(sqlite3_column_int64(st, 0))] = sqlite3_column_int64(st, 1);
    });
    return out;
}

std::vector<std::string> Payloads(const std::vector<Message>& messages, const std::string& topic) {
    std::vector<std::string> out;
    for (const Message& m : messages)
        if (m.topic == topic) out.push_back(m.payload);
    return out;
}

bool WaitForSeq(const std::string& db, int64_t seq, double timeout_s) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    // MaxSeq gives 0 while there is no database, so this also waits for the host to create it. One
    // look may itself wait on a lock, so the call can outlast `timeout_s`.
    while (MaxSeq(db) < seq) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The host commits a row every round; look again a little later.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace mqtt_test
