#include "app/jx3-host/exports.h"

#include "exports/metrics/metrics_export.h"
#include "exports/modbus/modbus_options.h"
#include "exports/mqtt/mqtt_options.h"
#include "exports/nut/nut_options.h"
#include "exports/snmp/snmp_options.h"
#include "exports/systemd/service_notifier.h"
#include "exports/web/web_export.h"

namespace jx3app {

namespace {

ExportModule Metrics() {
    ExportModule m{};
    m.add_options = [](CLI::App& app, Options& o) {
        jx3metrics::AddMetricsOptions(app, o.metrics);
    };
    m.check_at = CheckAt::Settings;
    m.check = [](Options& o, Checked&, const std::vector<std::string>&) {
        if (o.metrics.listen.empty()) return;
        std::string why;
        if (!jx3metrics::ParseListen(o.metrics.listen, &why))
            throw BadInput("--metrics-listen " + o.metrics.listen + ": " + why);
    };
    m.start_at = StartAt::BeforeStore;
    m.start = [](const ExportStart& s) {
        return jx3metrics::StartMetrics(s.options.metrics, s.host);
    };
    return m;
}

ExportModule Nut() {
    ExportModule m{};
    m.add_options = [](CLI::App& app, Options& o) { jx3nut::AddNutOptions(app, o.nut); };
    m.check_at = CheckAt::Names;
    m.check = [](Options& o, Checked& c, const std::vector<std::string>& names) {
        jx3nut::ApplyNutSettings(c.settings, names, o.nut);
    };
    m.start_at = StartAt::BeforeStore;
    m.start = [](const ExportStart& s) { return jx3nut::StartNut(s.host, s.options.nut); };
    m.reloaded = [](jx3engine::HostObserver& nut) { jx3nut::ReloadNutTls(nut); };
    return m;
}

// The page reads the history this host writes; beyond loopback it asks for
// the users of the UPS network server, read by Nut's check before this one.
ExportModule Web() {
    ExportModule m{};
    m.add_options = [](CLI::App& app, Options& o) { jx3web::AddWebOptions(app, o.web); };
    m.check_at = CheckAt::Names;
    m.check = [](Options& o, Checked&, const std::vector<std::string>&) {
        jx3web::CheckWeb(o.web, o.nut.users);
    };
    m.start_at = StartAt::BeforeStore;
    m.start = [](const ExportStart& s) {
        return jx3web::StartWeb(s.options.web, s.host, s.options.nut.users);
    };
    m.reloaded = [](jx3engine::HostObserver& web) {
        static_cast<jx3web::WebExport&>(web).ReloadTls();
    };
    return m;
}

// Its outbox is in the database: it starts once that is open.
ExportModule Mqtt() {
    ExportModule m{};
    m.add_options = [](CLI::App& app, Options& o) { jx3mqtt::AddMqttOptions(app, o.mqtt); };
    m.check_at = CheckAt::Settings;
    m.check = [](Options& o, Checked& c, const std::vector<std::string>&) {
        c.mqtt = jx3mqtt::ConfigureMqtt(o.mqtt, c.settings);
        if (c.mqtt) c.mqtt->page_url = jx3web::PageUrl(o.web);
    };
    m.start_at = StartAt::AfterStore;
    m.start = [](const ExportStart& s) -> std::unique_ptr<jx3engine::HostObserver> {
        if (!s.checked.mqtt) return nullptr;
        return jx3mqtt::StartMqtt(*s.checked.mqtt, s.host);
    };
    return m;
}

ExportModule Snmp() {
    ExportModule m{};
    m.add_options = [](CLI::App& app, Options& o) { jx3snmp::AddSnmpOptions(app, o.snmp); };
    m.check_at = CheckAt::Settings;
    m.check = [](Options& o, Checked&, const std::vector<std::string>&) {
        jx3snmp::CheckSnmp(o.snmp);
    };
    m.start_at = StartAt::BeforeStore;
    m.start = [](const ExportStart& s) { return jx3snmp::StartSnmp(s.options.snmp, s.host); };
    return m;
}

// Its unit ids are checked against the UPSes' names.
ExportModule Modbus() {
    ExportModule m{};
    m.add_options = [](CLI::App& app, Options& o) { jx3modbus::AddModbusOptions(app, o.modbus); };
    m.check_at = CheckAt::Names;
    m.check = [](Options& o, Checked&, const std::vector<std::string>& names) {
        jx3modbus::CheckModbus(o.modbus, names);
    };
    m.start_at = StartAt::BeforeStore;
    m.start = [](const ExportStart& s) { return jx3modbus::StartModbus(s.host, s.options.modbus); };
    return m;
}

// Under systemd: READY once polling starts, the watchdog fed by the loop,
// RELOADING around a reload.
ExportModule Systemd() {
    ExportModule m{};
    m.start_at = StartAt::Polling;
    m.start = [](const ExportStart& s) -> std::unique_ptr<jx3engine::HostObserver> {
        return jx3systemd::ServiceNotifier::FromEnv(s.host);
    };
    m.reloading = [](jx3engine::HostObserver& n) {
        static_cast<jx3systemd::ServiceNotifier&>(n).Reloading();
    };
    m.reloaded = [](jx3engine::HostObserver& n) {
        static_cast<jx3systemd::ServiceNotifier&>(n).Reloaded();
    };
    return m;
}

}  // namespace

const std::vector<ExportModule>& ExportModules() {
    // The options' order is the help's; the checks and starts keep theirs
    // through CheckAt and StartAt.
    static const std::vector<ExportModule> modules = {Metrics(), Nut(),    Web(),    Mqtt(),
                                                      Snmp(),    Modbus(), Systemd()};
    return modules;
}

}  // namespace jx3app
