#include "exports/metrics/metrics_export.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "common/listen_address.h"
#include "common/log.h"
#include "engine/api.h"
#include "exports/metrics/exposition.h"
#include "exports/metrics/http_server.h"

namespace jx3metrics {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// What clients made the metrics listener do goes to the log below alarms.
HttpLimits Limits() {
    HttpLimits l;
    l.on_client_event = [](const std::string& line) { JX3_LOG_NOTICE("metrics: " << line); };
    return l;
}

class MetricsExport : public jx3engine::HostObserver {
  public:
    MetricsExport(jx3engine::HostApi& host, const tcp::endpoint& at)
        : host_(host), server_(host.io(), at, Limits(), [this] { return Page(); }) {}

    tcp::endpoint endpoint() const { return server_.local_endpoint(); }

    void OnReady(const std::vector<jx3engine::UpsInfo>& upses) override {
        for (const jx3engine::UpsInfo& u : upses) Find(u);
    }
    void OnRoundStarted(const jx3engine::UpsInfo& u) override { ++Find(u).counters.rounds_started; }
    void OnRoundEnded(const jx3engine::UpsInfo& u, jx3engine::RoundEnd how) override {
        UpsCounters& c = Find(u).counters;
        switch (how) {
            case jx3engine::RoundEnd::Published:
                ++c.rounds_published;
                break;
            case jx3engine::RoundEnd::Refused:
                ++c.rounds_refused;
                break;
            case jx3engine::RoundEnd::TimedOut:
                ++c.rounds_timed_out;
                break;
            case jx3engine::RoundEnd::Abandoned:
                ++c.rounds_abandoned;
                break;
        }
    }
    // The host's state decides what is shown: a stale UPS keeps its
    // record's time and age, never its readings.
    void OnState(const jx3engine::UpsInfo& u, const jx3engine::UpsState& s) override {
        UpsMetrics& m = Find(u);
        if (s.has_record) {
            m.record = s.record.record;
            m.record_time = s.record.unix_time;
            m.snapshot = s.snapshot;
        }
        m.live.fresh = s.fresh;
        m.live.status = s.status;
        m.live.alarms = s.alarms;
        m.live.charge_low = s.low.charge;
        m.live.runtime_low = s.low.runtime;
    }
    void OnPortState(const jx3engine::UpsInfo& u, bool open) override {
        const std::size_t i = &Find(u) - upses_.data();
        if (!open) {
            port_failed_[i] = true;
        } else if (port_failed_[i]) {
            port_failed_[i] = false;
            ++upses_[i].counters.port_reopens;
        }
    }
    void OnStoreState(const jx3store::StoreState& s) override {
        store_.failures = s.failures;
        store_.held = s.held;
        store_.dropped = s.dropped;
        store_.checking = s.checking;
        store_.damaged = s.damaged;
        store_.reopened = s.reopened;
    }
    void OnStopping() override { server_.Close(); }

  private:
    std::string Page() const {
        std::vector<ServerCounters> servers;
        for (const auto& [name, counts] : host_.client_counts())
            servers.push_back(ServerCounters{name, counts.login_failures, counts.refused});
        std::string page = Render(upses_, std::time(nullptr), servers, &readings_);
        page += RenderStore(store_);
        const jx3engine::BrokerAcks& acks = host_.Acks();
        if (acks.used)
            page +=
                RenderBroker({acks.stalled.load(), acks.stalls.load(), acks.unacknowledged.load()});
        return page;
    }

    UpsMetrics& Find(const jx3engine::UpsInfo& u) {
        const auto it = std::find(data_ids_.begin(), data_ids_.end(), u.data_id);
        if (it != data_ids_.end()) return upses_[static_cast<std::size_t>(it - data_ids_.begin())];
        data_ids_.push_back(u.data_id);
        port_failed_.push_back(false);
        upses_.push_back(
            UpsMetrics{u.name, {}, {}, 0, std::nullopt, UpsNow{false, {}, {}, -1}, u.ident});
        return upses_.back();
    }

    jx3engine::HostApi& host_;
    std::vector<uint32_t> data_ids_;
    std::vector<bool> port_failed_;  // closed after a failure, not yet open again
    std::vector<UpsMetrics> upses_;
    StoreMetrics store_;
    mutable ReadingCache readings_;  // from page to page
    // Declared last because its callback reads the members above: they are built before it and
    // destroyed after it.
    MetricsHttpServer server_;
};

}  // namespace

std::optional<tcp::endpoint> ParseListen(std::string_view text, std::string* error) {
    return jx3common::ParseListen(text, jx3common::ListenForm{}, error);
}

void AddMetricsOptions(CLI::App& app, MetricsOptions& options) {
    app.add_option("--metrics-listen", options.listen,
                   "serve Prometheus metrics at http://ADDR:PORT/metrics (a bare PORT is "
                   "loopback)")
        ->type_name("ADDR:PORT")
        ->check(
            [](const std::string& text) {
                std::string error;
                // CLI11 takes an empty string as acceptance and any other text as the reason to
                // refuse the value.
                return ParseListen(text, &error) ? std::string() : error;
            },
            // The type name already says ADDR:PORT; a description here
            // would be printed after it a second time.
            "");
}

std::unique_ptr<jx3engine::HostObserver> StartMetrics(const MetricsOptions& options,
                                                      jx3engine::HostApi& host) {
    if (options.listen.empty()) return nullptr;
    std::string error;
    const auto at = ParseListen(options.listen, &error);
    if (!at) throw std::runtime_error("--metrics-listen: " + error);
    std::unique_ptr<MetricsExport> metrics;
    try {
        metrics = std::make_unique<MetricsExport>(host, *at);
    } catch (const boost::system::system_error& e) {
        throw std::runtime_error("cannot listen for metrics on " + options.listen + ": " +
                                 e.code().message());
    }
    const tcp::endpoint bound = metrics->endpoint();
    const std::string where = jx3http::EndpointText(bound);
    JX3_LOG("metrics: serving http://" << where << "/metrics");
    if (!bound.address().is_loopback())
        JX3_LOG_WARN("metrics on " << where
                                   << " are open to the network, without authentication or "
                                      "encryption; keep a firewall in front of the port");
    return metrics;
}

}  // namespace jx3metrics
