// The exports jx3-host composes, each one entry: its options, its part of
// the check, and its start on the host. Only the program knows them all;
// the exports know the engine's api.h and nothing of one another.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "app/jx3-host/host_options.h"
#include "app/jx3-host/poll.h"
#include "engine/api.h"

namespace jx3app {

// Where in the check an export's part runs: with the settings read, or
// once the UPSes' names are known (from the data ids and the settings).
enum class CheckAt { Settings, Names };

// When it starts: listening before the database is opened (an address that
// cannot be had is bad input, and nothing is written); once the database is
// open; or as polling begins, after the built-in simulators.
enum class StartAt { BeforeStore, AfterStore, Polling };

struct ExportStart {
    const Options& options;
    const Checked& checked;
    jx3engine::HostApi& host;
};

struct ExportModule {
    // Adds the export's options, their values kept in the Options.
    void (*add_options)(CLI::App& app, Options& o);
    CheckAt check_at;
    // Throws what is wrong; null: nothing to check.
    void (*check)(Options& o, Checked& c, const std::vector<std::string>& ups_names);
    StartAt start_at;
    // The observer to register with the host, or null when not asked for.
    // Throws when it cannot start: bad input.
    std::unique_ptr<jx3engine::HostObserver> (*start)(const ExportStart& s);
    // Around a reload (SIGHUP), with what start returned; null: nothing.
    void (*reloading)(jx3engine::HostObserver& started);
    void (*reloaded)(jx3engine::HostObserver& started);
};

// In the order their options are listed, checked and started.
const std::vector<ExportModule>& ExportModules();

}  // namespace jx3app
