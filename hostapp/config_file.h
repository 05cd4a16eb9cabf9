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
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace jx3host {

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

struct ConfigPort {
    std::string path;
    std::optional<uint32_t> data_id;  // missing: the previous entry's + 1 (the first: 1)
    std::string name;                 // empty: the exports' default name
};

// What the file gave beside the options.
struct ConfigFile {
    std::string path;  // empty: no file was read
    std::vector<ConfigPort> ports;
    std::optional<Json::Value> settings;  // "settings" given as an object
    std::string settings_place;           // "FILE:LINE:COLUMN" of that object
    // The structured keys as written, to tell a changed file on reload.
    Json::Value ports_json;
};

// --config FILE and --check-config.
class ConfigOptions {
  public:
    // `default_path` is read when it exists and no --config is given.
    explicit ConfigOptions(std::string default_path) : default_path_(std::move(default_path)) {}
    void Add(CLI::App& app);
    bool check() const { return check_; }

    // Reads the file (none: an empty ConfigFile) and gives each option of
    // `app` that the command line did not set the file's value, through
    // the option's own conversion and checks. Run after app.parse().
    // Throws ConfigProblem for the first problem.
    ConfigFile Apply(CLI::App& app) const;

  private:
    std::string default_path_;
    std::string path_;
    bool check_ = false;
};

// The data id of each port of the file: its own, else the one before + 1,
// the first 1 (Apply has checked that they fit and differ).
std::vector<uint32_t> PortDataIds(const std::vector<ConfigPort>& ports);

// Every option's results (the strings it was given, by the command line or
// the file), by long name: two of these side by side tell what changed.
std::map<std::string, std::vector<std::string>> OptionResults(const CLI::App& app);

}  // namespace jx3host
