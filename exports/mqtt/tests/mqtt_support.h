// What the MQTT tests share: a mosquitto broker of the test's own on a free
// loopback port, mosquitto_sub as a subscriber, and the messages it got.
#pragma once

#include <json/value.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace mqtt_test {

// A loopback port no one listens on at the time of the call.
int FreePort();

// A broker with a config file in `dir`. Persistence is on, so that a
// subscriber's session and its queued messages outlive a restart (SIGTERM).
class Broker {
  public:
    // `password_file`: a file made with mosquitto_passwd; empty: anonymous.
    // `start` false: only its port is chosen.
    // `listener_conf`: more lines for its listener (TLS).
    explicit Broker(const e2e::TempDir& dir, const std::string& password_file = "",
                    bool start = true, const std::string& listener_conf = "");
    ~Broker();
    int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    // Starts it on its port (the same one again after a Stop).
    void Start();
    // SIGTERM and wait for it to end.
    void Stop();
    bool running() const { return process_ != nullptr; }
    // What it logged, every run.
    std::string Log() const;
    // Whether the running broker's log holds `text` within the time.
    bool WaitForLog(const std::string& text, double timeout_s);
    // Whether the log (of every run) holds `n` lines with `text` within the time.
    bool WaitForCount(const std::string& text, std::size_t n, double timeout_s);

  private:
    std::string dir_;
    std::string password_file_;
    std::string listener_conf_;
    int port_ = 0;
    std::string LogPath() const;
    std::unique_ptr<e2e::Process> process_;
    std::size_t run_from_ = 0;  // where the running broker's log starts in the file
    std::string start_errors_;  // standard error of the starts that failed
};

// One message as mosquitto_sub -v prints it.
struct Message {
    std::string topic;
    std::string payload;
};

// mosquitto_sub with a persistent session (client id `id`, QoS 1) on the
// given topic filters; it reconnects by itself when the broker comes back.
class Subscriber {
  public:
    // `login`: user name and password, or none.
    Subscriber(const Broker& broker, const std::string& id, const std::vector<std::string>& topics,
               bool persistent = true, const std::vector<std::string>& login = {});
    // Reads messages until `done` holds for those read so far, at most
    // `timeout_s`; returns whether it held.
    bool WaitFor(const std::function<bool(const std::vector<Message>&)>& done, double timeout_s);
    const std::vector<Message>& messages() const { return messages_; }

  private:
    std::unique_ptr<e2e::Process> process_;
    std::vector<Message> messages_;
};

// The record messages among `messages` (the state topic's and the held
// records' topic's), parsed, in arrival order.
std::vector<Json::Value> States(const std::vector<Message>& messages);
// Per data id, the seqs of the state messages in order of first arrival
// (a message sent again is a duplicate the consumer drops).
std::map<uint32_t, std::vector<int64_t>> FirstArrivals(const std::vector<Message>& messages);
// Per data id, the seqs of the history rows, oldest first.
std::map<uint32_t, std::vector<int64_t>> HistorySeqs(const std::string& db);
// Whether every history row of the database up to `upto` (per data id: the
// rows with seq <= upto) has arrived.
bool AllArrived(const std::vector<Message>& messages, const std::string& db, int64_t upto);
// Highest seq in the history table (0 when empty).
int64_t MaxSeq(const std::string& db);
// The mqtt_delivered table: data id -> seq.
std::map<uint32_t, int64_t> Delivered(const std::string& db);
// The payloads published on `topic`, in order.
std::vector<std::string> Payloads(const std::vector<Message>& messages, const std::string& topic);
// Waits (bounded) until the database has a row with seq >= `seq`.
bool WaitForSeq(const std::string& db, int64_t seq, double timeout_s);

}  // namespace mqtt_test
