// The MQTT export's side on the host's loop thread: what it hands over to
// the export's thread, and the start.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "common/json_text.h"
#include "common/log.h"
#include "exports/mqtt/mqtt_exporter.h"
#include "exports/mqtt/mqtt_messages.h"
#include "exports/mqtt/mqtt_topics.h"

namespace jx3mqtt {

Exporter::Exporter(const MqttConfig& config, jx3engine::HostApi& host)
    : config_(config),
      outbox_(host.Outbox()),
      host_(host),
      acks_(host.Acks()),
      commands_host_(host),
      low_(host.low_levels()),
      interval_(host.interval()),
      rng_(static_cast<unsigned>(::getpid())) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0)
        throw BadMqttInput(std::string("cannot make an eventfd: ") + std::strerror(errno));
    mosquitto_lib_init();
    acks_.used = true;
}

Exporter::~Exporter() {
    *alive_ = false;
    StopThread();
    for (auto& c : conns_)
        if (c->mosq != nullptr) mosquitto_destroy(c->mosq);
    mosquitto_lib_cleanup();
    ::close(wake_fd_);
}

void Exporter::InitMarks(const std::vector<jx3engine::UpsInfo>& upses) {
    for (const jx3engine::UpsInfo& u : upses) {
        marks_[u.data_id] = outbox_.Mark(u.data_id);
        outbox_.SetName(u.data_id, u.name);
        polled_names_.insert(u.name);
    }
    for (jx3engine::MarkedUps& m : outbox_.Marked())
        if (marks_.count(m.data_id) == 0) retired_.push_back(std::move(m));
}

void Exporter::OnReady(const std::vector<jx3engine::UpsInfo>& upses) {
    for (const jx3engine::UpsInfo& u : upses) {
        auto c = std::make_unique<Conn>();
        c->owner = this;
        c->ups = u;
        c->client_id = config_.client_id + "-" + u.name;
        c->state_topic = UpsTopic(config_.prefix, u.name, Topic::State);
        c->record_topic = UpsTopic(config_.prefix, u.name, Topic::Record);
        c->low = low_;
        c->avail_topic = UpsTopic(config_.prefix, u.name, Topic::Availability);
        c->command_topic = UpsTopic(config_.prefix, u.name, Topic::Command);
        c->result_topic = UpsTopic(config_.prefix, u.name, Topic::CommandResult);
        const auto m = marks_.find(u.data_id);
        c->delivered = m != marks_.end() ? m->second : 0;
        c->sent = c->delivered;
        conns_.push_back(std::move(c));
    }
    SetBudget(interval_);
    thread_ = std::thread([this] { Run(); });
}

void Exporter::OnPublished(const jx3engine::UpsInfo& ups, const jx3engine::PublishedRecord& rec) {
    if (rec.seq <= 0) return;  // no history row, nothing to deliver
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A reload may have changed it; the budget follows.
        interval_ = host_.interval();
        Handoff& h = handoff_[ups.data_id];
        if (h.fresh.size() >= kFreshMax) {
            h.fresh.clear();
            h.overflow = true;
        }
        h.fresh.push_back({rec.seq, rec.record, rec.annex});
    }
    Wake();
}

// A record the host could not store at first: its row is in the outbox
// now, in its turn.
void Exporter::OnStoredLate(const jx3engine::UpsInfo& ups, const jx3engine::PublishedRecord& rec) {
    OnPublished(ups, rec);
}

void Exporter::OnState(const jx3engine::UpsInfo& ups, const jx3engine::UpsState& state) {
    // Made here, on the host's thread, from the one state every export
    // shows; a record without a history row has nothing to go with.
    std::string payload;
    if (state.has_record && state.record.seq > 0 && jx3model::IsWholeRecord(state.record.record)) {
        const auto t = self_tests_.find(ups.data_id);
        payload = StateMessage(ups.data_id, state, t == self_tests_.end() ? nullptr : &t->second);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Handoff& h = handoff_[ups.data_id];
        h.current = state.fresh;
        h.low = state.low;
        if (!payload.empty()) {
            h.state_seq = state.record.seq;
            h.state_payload = std::move(payload);
        }
    }
    Wake();
}

// --- commands --------------------------------------------------------------------

namespace {
std::string ResultMessage(uint64_t id, const jx3engine::CommandRequest& r,
                          const std::string& outcome, const std::string& detail) {
    return "{\"id\":" + std::to_string(id) + ",\"command\":" + jx3common::JsonText(r.command) +
           ",\"value\":" + jx3common::JsonText(r.value) + ",\"who\":" + jx3common::JsonText(r.who) +
           ",\"where\":" + jx3common::JsonText(r.where) +
           ",\"outcome\":" + jx3common::JsonText(outcome) +
           ",\"detail\":" + jx3common::JsonText(detail) + "}";
}
}  // namespace

void Exporter::HandResult(uint32_t data_id, std::string message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::deque<std::string>& q = handoff_[data_id].results;
        if (q.size() >= kResultsMax) q.pop_front();
        q.push_back(std::move(message));
    }
    Wake();
}

// "name" or "name value"; what the host refuses (an unknown command, a
// value out of range, a shutdown, commands not enabled) is published as
// refused, and logged by the host.
void Exporter::Submit(const jx3engine::UpsInfo& ups, const std::string& payload) {
    jx3engine::CommandRequest r;
    r.data_id = ups.data_id;
    const std::size_t sp = payload.find(' ');
    r.command = payload.substr(0, sp);
    if (sp != std::string::npos) r.value = payload.substr(sp + 1);
    r.who = config_.username.empty() ? "(mqtt)" : config_.username;
    r.where = "MQTT topic " + UpsTopic(config_.prefix, ups.name, Topic::Command);
    // The shutdowns are never taken from the broker's topic.
    r.may_shutdown = false;
    const jx3engine::CommandSubmitted s = commands_host_.SubmitCommand(r, nullptr);
    if (s.error != jx3engine::CommandError::None) {
        HandResult(ups.data_id,
                   ResultMessage(0, r, "refused",
                                 std::string(jx3engine::CommandErrorCode(s.error)) + ": " + s.why));
    } else {
        HandResult(ups.data_id, ResultMessage(s.id, r, "queued", ""));
    }
}

void Exporter::OnCommandEvent(const jx3engine::UpsInfo& ups, const jx3engine::CommandEvent& ev) {
    if (!config_.commands) return;
    HandResult(ups.data_id, ResultMessage(ev.id, ev.request,
                                          jx3engine::CommandOutcomeName(ev.outcome), ev.detail));
}

// The bucket for the UPSes polled every `interval` seconds; said when it
// changes, and warned about when a rate given is short of what they
// produce.
void Exporter::SetBudget(double interval) {
    budget_interval_ = interval;
    const MqttBudget b = MqttBudgetOf(config_.rate, config_.inflight, conns_.size(), interval);
    if (b.rate == budget_.rate && b.burst == budget_.burst) return;
    budget_ = b;
    tokens_ = std::min(tokens_, budget_.burst);
    const double produced = static_cast<double>(conns_.size()) / interval;
    if (config_.rate && *config_.rate < produced) {
        JX3_LOG_WARN("--mqtt-rate " << *config_.rate << " is below the " << produced
                                    << " records per second the UPSes give; the MQTT "
                                       "backlog will grow");
    } else {
        JX3_LOG("mqtt: up to " << budget_.rate << " record messages a second"
                               << (config_.rate ? "" : " (2 x UPSes / interval, at least 50)")
                               << ", " << budget_.burst << " at once");
    }
}

void Exporter::Wake() {
    if (woken_.exchange(true)) return;  // one write until the thread has looked
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Exporter::StopThread() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    woken_ = false;
    Wake();
    thread_.join();
}

std::unique_ptr<jx3engine::HostObserver> StartMqtt(const MqttConfig& config,
                                                   jx3engine::HostApi& host) {
    const std::vector<jx3engine::UpsInfo> upses = host.Upses();
    for (const jx3engine::UpsInfo& ups : upses)
        if (ups.name.find_first_of("/+#") != std::string::npos)
            throw BadMqttInput("UPS name \"" + ups.name + "\" cannot be an MQTT topic level");
    std::unique_ptr<Exporter> e;
    try {
        e = std::make_unique<Exporter>(config, host);
        e->InitMarks(upses);
    } catch (const jx3engine::StoreReadError& err) {
        throw BadMqttInput(std::string("MQTT outbox: ") + err.what());
    }
    return e;
}

}  // namespace jx3mqtt
