#include "app/jx3-host/host_options.h"

#include <json/reader.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "common/file_text.h"
#include "common/log.h"
#include "engine/charge_low.h"
#include "engine/naming.h"
#include "engine/signals.h"

namespace jx3app {

int Error(const std::string& message, int status) {
    std::string line = message;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(stderr, "%sjx3-host: error: %s\n",
                 jx3common::JournalPrefix(jx3common::LogLevel::Error).c_str(), line.c_str());
    return status;
}

namespace {

Json::Value LoadSettings(const std::string& path) {
    std::string text;
    try {
        text = jx3common::ReadFileText(path);
    } catch (const jx3common::FileTextError& e) {
        throw BadInput("cannot read settings file " + path + ": " +
                       (e.error != 0 ? std::strerror(e.error) : e.what()));
    }
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value doc;
    std::string errs;
    if (!reader->parse(text.data(), text.data() + text.size(), &doc, &errs))
        throw BadInput("settings file " + path + " is not JSON: " + errs);
    if (!doc.isObject()) throw BadInput("settings file " + path + " is not a JSON object");
    return doc;
}

}  // namespace

void TakeFile(Options& o, const CLI::App& app, const ConfigFile& f) {
    o.config_path = f.path;
    o.file = f;
    o.ports_json = f.ports_json;
    o.settings_place = f.settings_place;
    if (app.get_option("--port")->count() == 0 && !f.ports.empty()) {
        for (const ConfigPort& p : f.ports) {
            o.ports.push_back(p.path);
            o.names.push_back(p.name);
            o.idents.push_back(p.ident);
            o.self_tests.push_back(p.self_test);
        }
        if (app.get_option("--data-id")->count() == 0) o.data_ids = jx3app::PortDataIds(f.ports);
    }
    if (app.get_option("--settings")->count() == 0 && f.settings) o.inline_settings = f.settings;
    o.given = jx3app::OptionResults(app);
}

Json::Value SettingsOf(const Options& o) {
    Json::Value settings(Json::objectValue);
    if (o.inline_settings)
        settings = *o.inline_settings;
    else if (!o.settings.empty())
        settings = LoadSettings(o.settings);
    // The service's configuration given where settings belong would be
    // taken for settings without a single key of theirs.
    if (!o.inline_settings && (settings.isMember("ports") || settings.isMember("settings")))
        throw BadInput("settings file " + o.settings +
                       " is a configuration file (\"ports\", \"settings\"): give it with "
                       "--config");
    jx3engine::ParseSignals(settings);  // the host's keys, checked before anything is touched
    return settings;
}

jx3model::LowLevels ReadLowLevels(Options o) {
    if (!o.read_settings.empty()) {
        o.settings = o.read_settings;
        o.inline_settings.reset();
    }
    return jx3engine::LowLevelsOf(SettingsOf(o));
}

std::map<uint32_t, std::string> ConfiguredNames(const Options& o) {
    const std::size_t count = o.ports.empty() ? 1 : o.ports.size();
    std::vector<uint32_t> ids;
    for (std::size_t k = 0; k < count; ++k)
        ids.push_back(jx3engine::DataIdOf(o.data_ids, o.data_id, k));
    const std::vector<std::string> given = jx3engine::ReadUpsNames(SettingsOf(o), ids, o.names);
    std::map<uint32_t, std::string> out;
    for (std::size_t k = 0; k < count; ++k)
        out[ids[k]] = jx3engine::UpsNameOr(k < given.size() ? given[k] : "", ids[k]);
    return out;
}

std::string Placed(const Options& o, const std::exception& e) {
    const std::string message = e.what();
    if (dynamic_cast<const ConfigProblem*>(&e) != nullptr) return message;
    std::string place = jx3app::PlaceOfProblem(o.file, message);
    if (place.empty() && !o.inline_settings && !o.settings.empty()) {
        const JsonPlaces file = JsonPlaces::Read(o.settings);
        place = file.KeyPlace(file.root(), message);
    }
    return place.empty() ? message : place + ": " + message;
}

std::string PluginRefused(const Options& o, const std::exception& e) {
    return (o.settings_place.empty() ? "" : o.settings_place + ": ") +
           "the plug-in did not take the settings: " + e.what();
}

}  // namespace jx3app
