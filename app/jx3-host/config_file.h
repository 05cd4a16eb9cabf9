// The host's configuration file (/etc/jx3/jx3-host.json by default): one
// JSON object whose keys are the program's long options without the dashes
// ("interval": 5, "db": "/var/lib/jx3/ups.db", "nut-listen": [...]), plus
// the structured keys "ports" (the UPSes, each with its data id and name)
// and "settings" (the document handed to InitSetting, inline). Every option
// of the app is a key, so options added later need no work here. What the
// command line gives wins over the file.
#pragma once

#include <json/value.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/self_test.h"

namespace jx3app {

// A problem of the file, with its place: what() is "FILE:LINE:COLUMN: text"
// (LINE and COLUMN from 1; COLUMN counts bytes), or "FILE: text" when the
// problem has no place (the file cannot be read).
class ConfigProblem : public std::runtime_error {
  public:
    ConfigProblem(const std::string& file, int line, int column, const std::string& text);
    int line() const { return line_; }
    int column() const { return column_; }

  private:
    int line_;
    int column_;
};

// What a configuration file without a UPS is told: no "ports" at all
// ("FILE: ..."), or an empty list (placed at it). The built-in simulator
// is polled only when a port asks for it.
extern const char* const kNoPortsText;
extern const char* const kEmptyPortsText;

// A key of the file that is no option: its value and what it gives.
struct FileKeyRow {
    const char* name;
    const char* value;
    const char* what;
};
// clang-format off
// The keys beside the options.
inline constexpr FileKeyRow kStructuredKeys[] = {
    {"ports", "a list of objects (the keys below)", "the UPSes to poll, instead of --port and --data-id"},
    {"settings", "an object, or a file's path", "the settings document handed to every device (--settings)"},
};
// The keys of each entry of "ports".
inline constexpr FileKeyRow kPortKeys[] = {
    {"path", "a string (required)", "the UPS's serial port; builtin: the built-in simulator"},
    {"data_id", "a whole number, 0 to 4294967295", "default: the previous entry's + 1, the first 1"},
    {"name", "a string: letters, digits, . _ - (at most 64)", "the UPS's name for the exports"},
    {"mfr", "a string (at most 64 printable characters)", "the UPS's maker: ups.mfr"},
    {"model", "a string (at most 64 printable characters)", "the UPS's model: ups.model"},
    {"serial", "a string (at most 64 printable characters)", "the UPS's serial number: ups.serial"},
    {"self-test", "an object: every-days (1 to 365), at (\"HH:MM\" or \"HH:MM:SS\"), kind (quick, deep), warn-drop (%)", "the scheduled battery self-test, local time (default at 03:30, quick) and its warning's voltage drop (default 15 %): docs/readings.md"},
};
// clang-format on

// Whether a long option of the app (without its dashes) is a key of the
// file: not those that say how to run (help, config, ...) nor the ones
// "ports" stands for.
bool IsFileKey(const std::string& name);

struct ConfigPort {
    std::string path;
    std::optional<uint32_t> data_id;      // missing: the previous entry's + 1 (the first: 1)
    std::string name;                     // empty: the exports' default name
    jx3engine::UpsIdent ident;            // "mfr", "model", "serial"; empty: not said
    jx3engine::SelfTestConfig self_test;  // "self-test"; the defaults: no schedule
};

// A JSON document with the text it was read from, to name the place
// ("FILE:LINE:COLUMN") of what a problem found later is about: a settings
// key the exports read, an option the file gave, a port's name.
class JsonPlaces {
  public:
    JsonPlaces() = default;
    // Parses `text`; a text that is not JSON gives no places.
    JsonPlaces(std::string file, std::string text);
    // The file read and parsed; no places when it cannot be.
    static JsonPlaces Read(const std::string& path);

    const Json::Value& root() const { return root_; }
    // "FILE:LINE:COLUMN" where `v` (a value of root()) starts.
    std::string At(const Json::Value& v) const;
    // The place of the key path a message names within `obj` (the settings
    // document): "settings key nutUsers[0].passwordHash ...", or a key at
    // the message's start ("batteryChargeLow must be ..."), or a path such
    // as mqtt.passwordFile within it. The deepest part of the path that is
    // there is placed; "" when the message names no key of `obj`.
    std::string KeyPlace(const Json::Value& obj, const std::string& message) const;

  private:
    std::string file_;
    std::string text_;
    Json::Value root_;
};

// What the file gave beside the options.
struct ConfigFile {
    std::string path;  // empty: no file was read
    std::vector<ConfigPort> ports;
    std::optional<Json::Value> settings;  // "settings" given as an object
    std::string settings_place;           // "FILE:LINE:COLUMN" of that object
    // The structured keys as written, to tell a changed file on reload.
    Json::Value ports_json;
    // The options whose value came from the file (the command line gave
    // them none), and the file itself, to place later problems.
    std::set<std::string> from_file;
    std::shared_ptr<const JsonPlaces> places;
};

// "FILE:LINE:COLUMN" of what a problem found after the file was read names,
// "" when it names nothing the file holds: an option the file gave
// ("--mqtt URL: ..."), a port's name or path in quotes, a settings key
// given inline. Settings in a file of their own are placed with
// JsonPlaces::KeyPlace on that file.
std::string PlaceOfProblem(const ConfigFile& file, const std::string& message);

// --config FILE, --no-config and --check-config.
class ConfigOptions {
  public:
    // `default_path` is read when it exists and neither --config nor
    // --no-config is given.
    explicit ConfigOptions(std::string default_path) : default_path_(std::move(default_path)) {}
    void Add(CLI::App& app);
    // --config and --no-config for a subcommand that reads the file too, so
    // that they may come before or after the subcommand's name.
    void AddTo(CLI::App& subcommand);
    bool check() const { return check_; }

    // Reads the file (none: an empty ConfigFile) and gives each option of
    // `app` that the command line did not set the file's value, through
    // the option's own conversion and checks. Run after app.parse().
    // Throws ConfigProblem for the first problem.
    ConfigFile Apply(CLI::App& app) const;

  private:
    std::string default_path_;
    std::string path_;
    bool none_ = false;
    bool check_ = false;
};

// The data id of each port of the file: its own, else the one before + 1,
// the first 1 (Apply has checked that they fit and differ).
std::vector<uint32_t> PortDataIds(const std::vector<ConfigPort>& ports);

// Every option's results (the strings it was given, by the command line or
// the file), by long name: two of these side by side tell what changed.
std::map<std::string, std::vector<std::string>> OptionResults(const CLI::App& app);

}  // namespace jx3app
