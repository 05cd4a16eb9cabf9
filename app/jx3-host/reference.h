// The lists of the reference documents (docs/reference.md, the manual
// page), printed from the tables the program itself runs on: its options,
// the configuration file's keys, the UPS network server's variables, the
// metrics, the MQTT topics and the readings. scripts/doc-lists puts them
// into the documents and a test fails when a document holds another list.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace jx3app {

// "markdown": each list between <!-- generated: NAME --> and
// <!-- end generated: NAME --> lines; "man": help2man sections. Returns
// the exit status. `config_path` (this build's default configuration file)
// is written as the package's, /etc/jx3/jx3-host.json, so that every build
// prints the same lists.
int PrintReference(const CLI::App& app, const std::string& format, const std::string& config_path);

}  // namespace jx3app
