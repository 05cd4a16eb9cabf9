// What jx3-host was told: the command line and the configuration file in
// one value, copied for each reload, and the helpers every command shares
// (its error line, the settings, the plug-in's path, a problem's place).
#pragma once

#include <json/value.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/jx3-host/config_file.h"
#include "exports/metrics/metrics_export.h"
#include "exports/modbus/modbus_options.h"
#include "exports/mqtt/mqtt_options.h"
#include "exports/nut/nut_options.h"
#include "exports/snmp/snmp_options.h"
#include "exports/web/web_export.h"
#include "store/retention_config.h"

namespace jx3app {

constexpr int kBadInput = 2;
// The port name of the built-in simulator (a file of that name in the
// working folder is ./builtin).
constexpr const char* kBuiltinPort = "builtin";

struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "jx3-host: error: MESSAGE" on one line of standard error; returns `status`.
int Error(const std::string& message, int status);

struct Options {
    std::vector<std::string> ports;
    std::string plugin;
    uint32_t data_id = 1;
    std::string settings;
    std::string db = "jx3-host.db";
    double interval = 5.0;
    std::optional<double> round_timeout;
    std::optional<double> answer_quiet;
    uint64_t rounds = 0;
    double fsd_clear_after = 60.0;  // jx3engine::kDefaultFsdClearAfter
    bool plugin_output = false;
    bool allow_commands = false;
    bool no_plugin_output = false;  // the default, still taken
    uint64_t store_queue = 10000;
    jx3store::RetentionConfig retention;
    uint64_t db_max_mb = 1024;
    // history and status
    std::string history_db;  // empty: the database of the configuration (or --db)
    std::optional<uint32_t> history_data_id;
    std::optional<int64_t> history_last;
    std::string since, until, format = "json";
    std::string read_settings;  // for batteryChargeLow and batteryRuntimeLow
    std::string status_db;
    std::optional<uint32_t> status_data_id;
    bool status_all = false;
    // forget
    std::string forget_db;
    std::string forget_ups;
    bool forget_history = false;  // also the UPSes the configuration no longer names
    // clear-fsd
    std::string clear_db;   // empty: the database of the configuration (or --db)
    std::string clear_ups;  // empty: every UPS
    jx3metrics::MetricsOptions metrics;
    jx3mqtt::MqttOptions mqtt;
    // From the configuration file (config_file.h): each port's data id and
    // name, the settings given inline, what the options were given.
    std::string config_path;
    std::vector<uint32_t> data_ids;
    std::vector<std::string> names;
    std::vector<jx3engine::UpsIdent> idents;
    std::vector<jx3engine::SelfTestConfig> self_tests;
    std::optional<Json::Value> inline_settings;
    std::string settings_place;
    Json::Value ports_json;
    std::map<std::string, std::vector<std::string>> given;
    ConfigFile file;
    jx3nut::NutOptions nut;
    jx3web::WebOptions web;
    jx3snmp::SnmpOptions snmp;
    jx3modbus::ModbusOptions modbus;
};

// What the file gave beside the options; the command line's --port,
// --data-id and --settings win over its "ports" and "settings".
void TakeFile(Options& o, const CLI::App& app, const ConfigFile& f);

// The settings document (inline, from --settings, else {}), with the host's
// own keys checked. Throws BadInput or the keys' errors.
Json::Value SettingsOf(const Options& o);

// The low-battery levels for the reading subcommands: from their own
// --settings, else from what polling would use.
jx3model::LowLevels ReadLowLevels(Options o);
// The UPSes the configuration polls, by data id, with their names.
std::map<uint32_t, std::string> ConfiguredNames(const Options& o);

// A problem with the place in the configuration (or settings) file of what
// it is about, when there is one: "FILE:LINE:COLUMN: text".
std::string Placed(const Options& o, const std::exception& e);

// The plug-in's refusal of the settings, placed in the file that gave them.
std::string PluginRefused(const Options& o, const std::exception& e);

}  // namespace jx3app
