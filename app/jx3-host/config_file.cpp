#include "app/jx3-host/config_file.h"

#include <json/reader.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "auth/users.h"
#include "common/file_text.h"
#include "common/numbers.h"
#include "engine/signals.h"
#include "exports/nut/settings.h"

namespace jx3app {

const char* const kNoPortsText =
    "no UPS to poll: the configuration has no \"ports\" (e.g. \"ports\": [{\"path\": "
    "\"/dev/ttyUSB0\"}]; the built-in simulator only as \"path\": \"builtin\")";
const char* const kEmptyPortsText =
    "no UPS to poll: \"ports\" is empty (e.g. [{\"path\": \"/dev/ttyUSB0\"}]; the built-in "
    "simulator only as \"path\": \"builtin\")";

namespace {

std::string Place(const std::string& file, int line, int column) {
    if (line <= 0) return file;
    return file + ":" + std::to_string(line) + ":" + std::to_string(column);
}

// Options that say how to run, not what to run with, and the ones that
// "ports" stands for.
const std::set<std::string>& NotKeys() {
    static const std::set<std::string> keys = {"help",      "version",      "config",
                                               "no-config", "check-config", "port",
                                               "data-id",   "reference",    "help-all"};
    return keys;
}

// The file's name and text, kept together so that a value's byte offset can be turned into a
// place. Values passed in must have been parsed from this very text, or their offsets point
// elsewhere. The Fail methods all throw, so the checks that call them need no return after them.
class Doc {
  public:
    Doc(std::string file, std::string text) : file_(std::move(file)), text_(std::move(text)) {}

    const std::string& text() const { return text_; }

    [[noreturn]] void FailAt(std::ptrdiff_t offset, const std::string& what) const {
        const auto [line, column] = LineColumn(offset);
        throw ConfigProblem(file_, line, column, what);
    }
    std::string PlaceOf(const Json::Value& v) const {
        const auto [line, column] = LineColumn(v.getOffsetStart());
        return Place(file_, line, column);
    }
    std::pair<int, int> LineColumn(std::ptrdiff_t offset) const {
        int line = 1;
        int column = 1;
        const auto end = static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset, 0));
        for (std::size_t i = 0; i < end && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return {line, column};
    }
    [[noreturn]] void Fail(const Json::Value& v, const std::string& what) const {
        FailAt(v.getOffsetStart(), what);
    }

    // Where the key of the member whose value starts at `value_start`
    // begins: back over the colon and the key's string.
    std::ptrdiff_t KeyStart(std::ptrdiff_t value_start) const {
        // JsonCpp records where a value starts but not where its key does, hence the walk
        // backwards. Whenever the text before the value does not look like a key and a colon, as
        // for a list entry, the value's own start is the answer.
        std::ptrdiff_t i = value_start - 1;
        auto skip_space = [&] {
            while (i >= 0 && std::strchr(" \t\r\n", text_[static_cast<std::size_t>(i)]) != nullptr)
                --i;
        };
        skip_space();
        if (i < 0 || text_[static_cast<std::size_t>(i)] != ':') return value_start;
        --i;
        skip_space();
        if (i < 0 || text_[static_cast<std::size_t>(i)] != '"') return value_start;
        for (--i; i >= 0; --i) {
            if (text_[static_cast<std::size_t>(i)] != '"') continue;
            // A quote after an odd number of backslashes is an escaped one inside the key, so the
            // search goes on; after an even number, zero included, it is the quote that opens the
            // key.
            std::ptrdiff_t slashes = 0;
            while (i - 1 - slashes >= 0 && text_[static_cast<std::size_t>(i - 1 - slashes)] == '\\')
                ++slashes;
            if (slashes % 2 == 0) return i;
        }
        return value_start;
    }
    [[noreturn]] void FailKey(const Json::Value& value, const std::string& what) const {
        FailAt(KeyStart(value.getOffsetStart()), what);
    }

    // The value's own text: numbers reach the options as written.
    std::string Scalar(const Json::Value& v) const {
        // A string is returned with its escapes resolved, a number as the slice of text it was
        // parsed from, so 1e2 stays "1e2" and is not rewritten as 100. Callers make sure the value
        // is one of the two.
        if (v.isString()) return v.asString();
        return text_.substr(static_cast<std::size_t>(v.getOffsetStart()),
                            static_cast<std::size_t>(v.getOffsetLimit() - v.getOffsetStart()));
    }

  private:
    std::string file_;
    std::string text_;
};

// An object's members in the order they are written.
std::vector<std::string> MembersInOrder(const Json::Value& obj) {
    // JsonCpp hands out the names sorted by name. Sorting by offset restores the written order, so
    // that the problem reported first is the one that comes first in the file.
    std::vector<std::string> names = obj.getMemberNames();
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        return obj[a].getOffsetStart() < obj[b].getOffsetStart();
    });
    return names;
}

std::string Quoted(const std::string& key) {
    return "\"" + key + "\"";
}

bool IsScalar(const Json::Value& v) {
    return v.isString() || v.isNumeric();
}

// JSON can carry a zero byte ("\u0000") that no path or option value may
// hold: the system would stop reading the name there and open another file.
void RefuseNul(const Doc& doc, const Json::Value& v, const std::string& what) {
    if (v.isString() && v.asString().find('\0') != std::string::npos)
        doc.Fail(v, what + " holds a zero byte (\\u0000)");
}

// Parses the text or throws at the first error. Strict mode also refuses comments and duplicate
// keys, so each member that the checks see was written once.
Json::Value ParseText(const Doc& doc, const std::string& file) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errs;
    const std::string& text = doc.text();
    if (reader->parse(text.data(), text.data() + text.size(), &root, &errs)) return root;
    // JsonCpp's messages: "* Line 3, Column 5\n  Syntax error: ...\n" per error.
    static const std::regex first(R"(\* Line (\d+), Column (\d+)\s*\n\s*([^\n]*))");
    std::smatch m;
    if (std::regex_search(errs, m, first))
        throw ConfigProblem(file, std::stoi(m[1]), std::stoi(m[2]), "not JSON: " + m[3].str());
    throw ConfigProblem(file, 1, 1, "not JSON: " + errs);
}

// Printable ASCII, at most 64 bytes, not empty.
bool IsIdentText(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    for (const char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

bool IsPortKey(const std::string& key) {
    for (const FileKeyRow& k : kPortKeys)
        if (key == k.name) return true;
    return false;
}

// "path, data_id, name"
std::string PortKeyList() {
    std::string out;
    for (const FileKeyRow& k : kPortKeys) out += (out.empty() ? "" : ", ") + std::string(k.name);
    return out;
}

void CheckPorts(const Doc& doc, const Json::Value& ports, ConfigFile& out) {
    if (!ports.isArray())
        doc.Fail(ports, "\"ports\" must be a list of UPSes, e.g. [{\"path\": \"/dev/ttyUSB0\"}]");
    if (ports.empty()) doc.Fail(ports, kEmptyPortsText);
    std::set<std::string> paths, names;
    std::set<uint32_t> ids;
    uint64_t next_id = 1;
    for (Json::ArrayIndex k = 0; k < ports.size(); ++k) {
        const Json::Value& e = ports[k];
        const std::string where = "ports[" + std::to_string(k) + "]";
        if (!e.isObject())
            doc.Fail(e, where + " must be an object with \"path\" (and \"data_id\", \"name\")");
        for (const std::string& key : MembersInOrder(e))
            if (!IsPortKey(key))
                doc.FailKey(e[key], "unknown key " + Quoted(key) + " in " + where +
                                        " (known: " + PortKeyList() + ")");
        ConfigPort p;
        const Json::Value& path = e["path"];
        if (!e.isMember("path")) doc.Fail(e, where + " has no \"path\"");
        if (!path.isString() || path.asString().empty())
            doc.Fail(path, where + ".path must be the serial port's path");
        RefuseNul(doc, path, where + ".path");
        p.path = path.asString();
        if (!paths.insert(p.path).second) doc.Fail(path, p.path + " is given twice");
        if (e.isMember("data_id")) {
            const Json::Value& id = e["data_id"];
            // As written, in the options' grammar: 1e2 or 1.0 is no data id.
            const std::optional<uint64_t> n =
                id.isNumeric() ? jx3common::PlainWhole(doc.Scalar(id)) : std::nullopt;
            if (!n || *n > UINT32_MAX)
                doc.Fail(id, where + ".data_id must be a whole number from 0 to 4294967295");
            next_id = *n;
            p.data_id = static_cast<uint32_t>(next_id);
        } else if (next_id > UINT32_MAX) {
            doc.Fail(e, where + " has no data id left after 4294967295");
        }
        if (!ids.insert(static_cast<uint32_t>(next_id)).second)
            doc.Fail(e.isMember("data_id") ? e["data_id"] : e,
                     where + ": data id " + std::to_string(next_id) + " is already taken");
        ++next_id;
        if (e.isMember("name")) {
            const Json::Value& name = e["name"];
            if (!name.isString() || !jx3auth::IsUpsName(name.asString()))
                doc.Fail(name, where +
                                   ".name must be a UPS name the clients can address: letters, "
                                   "digits, . _ - (at most 64)");
            p.name = name.asString();
            if (!names.insert(p.name).second) doc.Fail(name, "name " + p.name + " is given twice");
        }
        // Served as they are to every client: printable, and short enough
        // for any protocol's text (the UPS server's 64, SNMP's DisplayString).
        const std::pair<const char*, std::string jx3engine::UpsIdent::*> idents[] = {
            {"mfr", &jx3engine::UpsIdent::mfr},
            {"model", &jx3engine::UpsIdent::model},
            {"serial", &jx3engine::UpsIdent::serial}};
        for (const auto& [key, member] : idents) {
            if (!e.isMember(key)) continue;
            const Json::Value& v = e[key];
            if (!v.isString() || !IsIdentText(v.asString()))
                doc.Fail(
                    v, where + "." + key + " must be a string of at most 64 printable characters");
            p.ident.*member = v.asString();
        }
        if (e.isMember("self-test")) {
            const Json::Value& st = e["self-test"];
            try {
                p.self_test = jx3engine::ParseSelfTestConfig(st);
            } catch (const jx3engine::SelfTestConfigError& err) {
                const std::string what = where + ".self-test: " + err.what();
                if (err.key().empty() || !st.isMember(err.key())) doc.Fail(st, what);
                // An unknown key is placed at its name, a bad value at itself.
                if (err.unknown_key()) doc.FailKey(st[err.key()], what);
                doc.Fail(st[err.key()], what);
            }
        }
        out.ports.push_back(std::move(p));
    }
    out.ports_json = ports;
}

// The host's keys of the settings; a problem is placed at the key it names.
void CheckSettings(const Doc& doc, const Json::Value& settings) {
    const Json::Value& all = settings["thresholdSetting"];
    if (!all.isObject()) {
        try {
            jx3engine::ParseSignals(settings);
        } catch (const jx3engine::SettingsError& e) {
            doc.Fail(all, std::string("settings: ") + e.what());
        }
        return;
    }
    for (const std::string& key : MembersInOrder(all)) {
        Json::Value one(Json::objectValue);
        one["thresholdSetting"][key] = all[key];
        try {
            jx3engine::ParseSignals(one);
        } catch (const jx3engine::SettingsError& e) {
            const std::string msg = e.what();
            const std::string prefix = "thresholdSetting." + key + ".";
            const Json::Value& sig = all[key];
            const Json::Value* at = &sig;
            if (msg.compare(0, prefix.size(), prefix) == 0) {
                const std::string rest = msg.substr(prefix.size());
                const std::string named = rest.substr(0, rest.find_first_of(" :"));
                if (sig.isMember(named)) at = &sig[named];
            }
            doc.Fail(*at, "settings: " + msg);
        }
    }
}

// A key path as problems name it: nutUsers[0].passwordHash, mqtt.username,
// upsNames.3. Each step a member name or an index.
std::vector<std::string> PathSteps(const std::string& token) {
    std::vector<std::string> steps;
    std::string cur;
    for (const char c : token) {
        if (c == '.' || c == '[' || c == ']') {
            // Separators in a row yield no empty steps: "nutUsers[0].passwordHash" gives nutUsers,
            // 0 and passwordHash, although "]" and "." stand side by side.
            if (!cur.empty()) steps.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) steps.push_back(cur);
    return steps;
}

bool PathChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '[' || c == ']';
}

// The words of a message that may be key paths, in order.
std::vector<std::string> PathTokens(const std::string& message) {
    std::vector<std::string> out;
    std::string cur;
    // The added space ends the last word, which would otherwise never be pushed. Trailing dots and
    // dashes are punctuation, so "upsNames.3." at the end of a sentence becomes "upsNames.3".
    for (const char c : message + " ") {
        if (PathChar(c)) {
            cur += c;
            continue;
        }
        while (!cur.empty() && (cur.back() == '.' || cur.back() == '-')) cur.pop_back();
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
    }
    return out;
}

// The deepest value along `steps` from `obj`; null when the first is not there.
const Json::Value* Walk(const Json::Value& obj, const std::vector<std::string>& steps) {
    const Json::Value* at = nullptr;
    const Json::Value* node = &obj;
    // Stops at the first step that is not there and keeps the value reached so far: a message
    // about a missing member is then placed at the object that lacks it.
    for (const std::string& step : steps) {
        const Json::Value* next = nullptr;
        if (node->isObject() && node->isMember(step)) {
            next = &(*node)[step];
        } else if (node->isArray() && !step.empty() &&
                   step.find_first_not_of("0123456789") == std::string::npos && step.size() < 10) {
            // A step of at most nine digits is below 1000000000, so stoul cannot throw and the
            // cast to ArrayIndex loses nothing.
            const auto k = static_cast<Json::ArrayIndex>(std::stoul(step));
            if (k < node->size()) next = &(*node)[k];
        }
        if (next == nullptr) break;
        at = node = next;
    }
    return at;
}

// The same count as Doc::LineColumn, for JsonPlaces, which holds its own copy of the text.
std::pair<int, int> LineColumnOf(const std::string& text, std::ptrdiff_t offset) {
    int line = 1;
    int column = 1;
    const auto end = static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset, 0));
    for (std::size_t i = 0; i < end && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {line, column};
}

// The texts a message quotes: "rack a" in: the UPS name "rack a" is ...
std::vector<std::string> Quotes(const std::string& message) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (true) {
        const std::size_t open = message.find('"', from);
        if (open == std::string::npos) break;
        const std::size_t close = message.find('"', open + 1);
        // Quotes are taken in pairs and escapes are not understood; an opening quote without a
        // partner ends the search.
        if (close == std::string::npos) break;
        out.push_back(message.substr(open + 1, close - open - 1));
        from = close + 1;
    }
    return out;
}

}  // namespace

// Parses its own copy of the text, so the offsets in root_ fit text_. A text that does not parse
// leaves a null root instead of throwing: Apply builds this object before ParseText, which is the
// one to report the error.
JsonPlaces::JsonPlaces(std::string file, std::string text)
    : file_(std::move(file)), text_(std::move(text)) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errs;
    if (!reader->parse(text_.data(), text_.data() + text_.size(), &root_, &errs))
        root_ = Json::Value();
}

JsonPlaces JsonPlaces::Read(const std::string& path) {
    try {
        return JsonPlaces(path, jx3common::ReadFileText(path));
    } catch (const jx3common::FileTextError&) {
        return JsonPlaces();
    }
}

// The value must come from this object's root(); the offset of a value parsed from another text
// would be counted in the wrong one.
std::string JsonPlaces::At(const Json::Value& v) const {
    const auto [line, column] = LineColumnOf(text_, v.getOffsetStart());
    return Place(file_, line, column);
}

// Looks for the value a message speaks of, by trying its words as key paths from obj and taking
// the first that leads somewhere. obj has to be part of root(). Without a match the answer is
// empty and the caller has no place to show.
std::string JsonPlaces::KeyPlace(const Json::Value& obj, const std::string& message) const {
    if (file_.empty() || !obj.isObject()) return "";
    std::vector<std::string> candidates;
    const std::string named = "settings key ";
    const std::size_t at = message.find(named);
    if (at != std::string::npos) {
        const std::vector<std::string> t = PathTokens(message.substr(at + named.size()));
        if (!t.empty()) candidates.push_back(t.front());
    }
    // The path after "settings key " goes first because ordinary words of the message are tried
    // too, and one of them may happen to be a key.
    for (const std::string& t : PathTokens(message)) candidates.push_back(t);
    for (const std::string& c : candidates) {
        const Json::Value* v = Walk(obj, PathSteps(c));
        if (v != nullptr) return At(*v);
    }
    return "";
}

// Works from the most definite clue to the vaguest: the option the message starts with, then a
// quoted port name or path, then key paths within the settings. The result is empty when none fits
// or the configuration came from no file.
std::string PlaceOfProblem(const ConfigFile& file, const std::string& message) {
    if (!file.places) return "";
    const JsonPlaces& p = *file.places;
    const Json::Value& root = p.root();
    if (!root.isObject()) return "";
    // "--mqtt URL: ...": the option, when the file gave it.
    if (message.compare(0, 2, "--") == 0) {
        const std::string name = message.substr(2, message.find_first_of(" :") - 2);
        // from_file holds only the keys whose file value was put to use, so a complaint about an
        // option given on the command line is not blamed on the file.
        if (file.from_file.count(name) != 0 && root.isMember(name)) {
            const Json::Value& v = root[name];
            if (v.isArray()) {
                // In a list, the entry whose text follows a space in the message is the one meant;
                // if none does, the whole list is pointed at.
                for (const Json::Value& e : v)
                    if (e.isString() && message.find(" " + e.asString()) != std::string::npos)
                        return p.At(e);
            }
            return p.At(v);
        }
    }
    // A port's name or path, quoted.
    const Json::Value& ports = root["ports"];
    if (ports.isArray())
        for (const std::string& q : Quotes(message))
            for (const Json::Value& e : ports)
                for (const char* key : {"name", "path"})
                    if (e.isObject() && e[key].isString() && e[key].asString() == q)
                        return p.At(e[key]);
    if (root["settings"].isObject()) return p.KeyPlace(root["settings"], message);
    return "";
}

ConfigProblem::ConfigProblem(const std::string& file, int line, int column, const std::string& text)
    : std::runtime_error(Place(file, line, column) + ": " + text), line_(line), column_(column) {}

void ConfigOptions::Add(CLI::App& app) {
    AddTo(app);
    app.add_flag("--check-config", check_,
                 "read the configuration file, report its first problem with its line and "
                 "column (status 2) or that it is sound (status 0), and exit");
}

// Without --check-config, for apps that read the file but do not offer the check. The help texts
// are built here, so default_path_ must have its final value before the call.
void ConfigOptions::AddTo(CLI::App& app) {
    app.add_option("--config", path_,
                   "the configuration file (default: " + default_path_ +
                       " when it exists); the command line overrides it")
        ->type_name("FILE");
    app.add_flag("--no-config", none_, "read no configuration file, not even " + default_path_);
}

namespace {

// The file to read: --config's, else the default one when it exists; none
// with --no-config or without either.
std::optional<std::string> FileToRead(const std::string& path, bool none,
                                      const std::string& default_path) {
    if (none && !path.empty())
        throw ConfigProblem(path, 0, 0, "--config and --no-config contradict each other");
    if (none) return std::nullopt;
    if (!path.empty()) return path;
    struct stat st {};
    if (::stat(default_path.c_str(), &st) != 0) return std::nullopt;  // the options alone
    return default_path;
}

// The file's text. `default_file`: the file was not named on the command line.
std::string ReadText(const std::string& file, bool default_file) {
    try {
        return jx3common::ReadFileText(file);
    } catch (const jx3common::FileTextError& e) {
        // The service's file is for root and the service's group; someone
        // else trying the host out is told how to go without it.
        const std::string hint = e.error == EACCES && default_file
                                     ? " (another file: --config FILE; none: --no-config)"
                                     : "";
        throw ConfigProblem(file, 0, 0, e.what() + hint);
    }
}

// The keys that are no option, each read by its own check. A key's reader
// returns false when the value is not of its kind: it is then the value of
// the option of the same name ("settings": a file's path).
struct StructuredKey {
    const char* name;
    bool (*take)(const Doc& doc, const Json::Value& v, ConfigFile& out);
};

bool TakePorts(const Doc& doc, const Json::Value& v, ConfigFile& out) {
    CheckPorts(doc, v, out);
    return true;
}

bool TakeSettings(const Doc& doc, const Json::Value& v, ConfigFile& out) {
    if (!v.isObject()) return false;
    CheckSettings(doc, v);
    out.settings = v;
    out.settings_place = doc.PlaceOf(v);
    return true;
}

const StructuredKey kStructuredKeys[] = {
    {"ports", TakePorts},
    {"settings", TakeSettings},
};

bool TakeStructured(const Doc& doc, const std::string& key, const Json::Value& v, ConfigFile& out) {
    for (const StructuredKey& k : kStructuredKeys)
        if (key == k.name) return k.take(doc, v, out);
    return false;
}

// What an option expects of its value.
struct OptionShape {
    // The value may be left out (--snmp-agentx [SOCKET]): true for its
    // default, false for off, or the value.
    bool value_optional;
    bool flag;
    bool many;
};

OptionShape ShapeOf(const CLI::Option& op) {
    OptionShape shape{};
    shape.value_optional = op.get_expected_min() == 0 && op.get_expected_max() > 0;
    shape.flag = op.get_expected_min() == 0 && !shape.value_optional;
    shape.many = op.get_items_expected_max() > 1;
    return shape;
}

// The option's inputs as the file gives them; nullopt when the key turns an
// option with an optional value off.
std::optional<std::vector<std::string>> InputsOf(const Doc& doc, const std::string& key,
                                                 const Json::Value& v, const OptionShape& shape) {
    std::vector<std::string> inputs;
    if (shape.value_optional) {
        if (v.isBool()) {
            if (!v.asBool()) return std::nullopt;
            inputs.push_back("");
        } else if (v.isString()) {
            inputs.push_back(v.asString());
        } else {
            doc.Fail(v, Quoted(key) + " must be true, false or a string");
        }
    } else if (shape.flag) {
        if (!v.isBool()) doc.Fail(v, Quoted(key) + " must be true or false");
        inputs.push_back(v.asBool() ? "true" : "false");
    } else if (shape.many && v.isArray()) {
        for (const Json::Value& e : v) {
            if (!IsScalar(e)) doc.Fail(e, Quoted(key) + ": each entry must be a string or number");
            RefuseNul(doc, e, Quoted(key));
            inputs.push_back(doc.Scalar(e));
        }
    } else if (IsScalar(v)) {
        RefuseNul(doc, v, Quoted(key));
        inputs.push_back(doc.Scalar(v));
    } else {
        doc.Fail(v, Quoted(key) + " must be " +
                        (shape.many ? "a list of strings or numbers" : "a string or a number"));
    }
    return inputs;
}

// Gives the option named by `key` the file's value, through the option's
// own conversion and checks, unless the command line gave it one.
void ApplyOption(const Doc& doc, CLI::App& app, const std::string& key, const Json::Value& v,
                 ConfigFile& out) {
    CLI::Option* op = NotKeys().count(key) != 0 ? nullptr : app.get_option_no_throw("--" + key);
    if (op == nullptr) {
        std::string hint;
        if (key == "port" || key == "data-id") hint = " (the UPSes go in \"ports\")";
        doc.FailKey(v, "unknown key " + Quoted(key) + hint);
    }
    const OptionShape shape = ShapeOf(*op);
    const std::optional<std::vector<std::string>> inputs = InputsOf(doc, key, v, shape);
    if (!inputs) return;
    if (op->count() != 0) return;  // given on the command line: that wins
    out.from_file.insert(key);
    try {
        if (shape.flag)
            op->add_result(op->get_flag_value(key, inputs->front()));
        else
            op->add_result(*inputs);
        op->run_callback();
    } catch (const CLI::Error& e) {
        op->clear();
        doc.Fail(v, Quoted(key) + ": " + e.what());
    }
}

}  // namespace

ConfigFile ConfigOptions::Apply(CLI::App& app) const {
    ConfigFile out;
    const std::optional<std::string> file = FileToRead(path_, none_, default_path_);
    if (!file) return out;
    const Doc doc(*file, ReadText(*file, path_.empty()));
    out.path = *file;
    out.places = std::make_shared<const JsonPlaces>(*file, doc.text());

    const Json::Value root = ParseText(doc, *file);
    if (!root.isObject()) doc.Fail(root, "the configuration must be a JSON object");
    for (const std::string& key : MembersInOrder(root)) {
        const Json::Value& v = root[key];
        if (TakeStructured(doc, key, v, out)) continue;
        ApplyOption(doc, app, key, v, out);
    }
    return out;
}

bool IsFileKey(const std::string& name) {
    return NotKeys().count(name) == 0;
}

// One id per port, in order, by the numbering of CheckPorts: no id, data_id 7, no id gives 1, 7,
// 8. Duplicates are not looked for, so the ports should have passed CheckPorts.
std::vector<uint32_t> PortDataIds(const std::vector<ConfigPort>& ports) {
    std::vector<uint32_t> ids;
    uint32_t next = 1;
    for (const ConfigPort& p : ports) {
        if (p.data_id) next = *p.data_id;
        ids.push_back(next);
        ++next;  // wraps only past the last port, which CheckPorts allows
    }
    return ids;
}

// The raw texts of each option's results under its first long name, with an empty list for one
// that was not given. Called after Apply, it includes the values from the file. Options without a
// long name are left out.
std::map<std::string, std::vector<std::string>> OptionResults(const CLI::App& app) {
    std::map<std::string, std::vector<std::string>> out;
    for (const CLI::Option* op : app.get_options()) {
        if (op->get_lnames().empty()) continue;
        out[op->get_lnames().front()] = op->results();
    }
    return out;
}

}  // namespace jx3app
