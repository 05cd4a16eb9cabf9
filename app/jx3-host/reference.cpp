#include "app/jx3-host/reference.h"

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "app/jx3-host/config_file.h"
#include "driver/jx3_50m_data.h"
#include "exports/metrics/exposition.h"
#include "exports/mqtt/mqtt_messages.h"
#include "exports/mqtt/mqtt_topics.h"
#include "exports/nut/registry.h"
#include "model/jx3_50m_readings.h"

namespace jx3app {

namespace {

// One list: a heading row and its rows, each cell plain text (`code` is
// marked by the writer of each format).
struct Cell {
    std::string text;
    bool code = false;
};
using Row = std::vector<Cell>;
struct List {
    std::string name;     // the marker's name in the documents
    std::string section;  // the manual page's section; "" for none
    std::string lead;     // the manual page's sentence before the entries
    Row heading;
    std::vector<Row> rows;
};

Cell Code(std::string text) {
    return {std::move(text), true};
}
Cell Text(std::string text) {
    return {std::move(text), false};
}

bool Hidden(const CLI::Option* op) {
    return op->get_group().empty();
}

std::string LongName(const CLI::Option* op) {
    return op->get_lnames().empty() ? std::string() : op->get_lnames().front();
}

// What the option takes, as --help shows it.
std::string ValueOf(const CLI::Option* op) {
    if (op->get_type_size() == 0) return "";
    std::string out = op->get_type_name();
    if (op->get_expected_max() == CLI::detail::expected_max_vector_size) out += " ...";
    return out;
}

List OptionsOf(const CLI::App& app, const std::string& name) {
    List l;
    l.name = name;
    l.heading = {Text("option"), Text("value"), Text("default"), Text("what")};
    for (const CLI::Option* op : app.get_options()) {
        if (Hidden(op) || LongName(op).empty()) continue;
        std::string names = op->get_name(false, true);
        l.rows.push_back({Code(names), ValueOf(op).empty() ? Text("") : Code(ValueOf(op)),
                          op->get_default_str().empty() ? Text("") : Code(op->get_default_str()),
                          Text(op->get_description())});
    }
    return l;
}

// The file's value of an option, as ConfigOptions::Apply reads it.
std::string FileValueOf(const CLI::Option* op) {
    const bool value_optional = op->get_expected_min() == 0 && op->get_expected_max() > 0;
    const bool flag = op->get_expected_min() == 0 && !value_optional;
    const bool many = op->get_items_expected_max() > 1;
    const std::string type = op->get_type_name();
    if (value_optional) return "true (its default " + type + "), false, or " + type;
    if (flag) return "true or false";
    if (many) return "a list of " + type;
    return type;
}

List ConfigKeys(const CLI::App& app) {
    List l;
    l.name = "config-keys";
    l.section = "CONFIGURATION KEYS";
    l.lead = "The keys of the configuration file, each with the value it takes:";
    l.heading = {Text("key"), Text("value"), Text("what")};
    for (const FileKeyRow& k : jx3app::kStructuredKeys)
        l.rows.push_back({Code(k.name), Text(k.value), Text(k.what)});
    for (const FileKeyRow& k : jx3app::kPortKeys)
        l.rows.push_back({Code(std::string("ports[].") + k.name), Text(k.value), Text(k.what)});
    for (const CLI::Option* op : app.get_options()) {
        const std::string name = LongName(op);
        if (Hidden(op) || name.empty() || !jx3app::IsFileKey(name)) continue;
        bool structured = false;  // "settings": its row above says both
        for (const FileKeyRow& k : jx3app::kStructuredKeys)
            structured = structured || name == k.name;
        if (structured) continue;
        l.rows.push_back({Code(name), Text(FileValueOf(op)), Text(op->get_description())});
    }
    return l;
}

List Variables() {
    List l;
    l.name = "variables";
    l.section = "VARIABLES";
    l.lead =
        "The variables of the UPS network server (a reading the UPS did not give, and a "
        "variable without a value, is not served):";
    l.heading = {Text("variable"), Text("type"), Text("what")};
    for (const std::string& name : jx3nut::VariableNames()) {
        const std::optional<jx3nut::VariableInfo> info = jx3nut::DescribeVariable(name);
        if (!info) continue;  // every name is described: the test of the lists says so
        l.rows.push_back(
            {Code(name), Text(info->number ? "number" : "text"), Text(info->description)});
    }
    return l;
}

// A page of every family: one UPS on line with a record, an alarm, both
// low levels, and a server.
std::string FullMetricsPage() {
    jx3metrics::UpsMetrics u;
    u.name = "UPS";
    u.ident = {"MAKER", "MODEL", "SERIAL"};
    u.record.assign(sizeof(JX3_50M_Data_t), 0);
    u.record[jx3driver::kFields[jx3driver::FieldIndex(jx3model::kStatusMember)].offset] = '0';
    u.record_time = 1;
    u.snapshot = jx3model::Decode(u.record.data(), nullptr, jx3model::LowLevels{});
    u.live.status = "OL";
    u.live.alarms.push_back({"signal", "input.voltage", false, 1.0, true});
    u.live.charge_low = jx3model::kDefaultChargeLow;
    u.live.runtime_low = jx3model::kDefaultRuntimeLow;
    jx3metrics::ServerCounters server;
    server.server = "nut";
    return jx3metrics::Render({u}, 2, {server}) + jx3metrics::RenderStore({}) +
           jx3metrics::RenderBroker({});
}

List Metrics() {
    List l;
    l.name = "metrics";
    l.section = "METRICS";
    l.lead = "At http://ADDR:PORT/metrics (--metrics-listen), each family with its labels:";
    l.heading = {Text("metric"), Text("type"), Text("labels"), Text("what")};
    struct Family {
        std::string help, type;
        std::set<std::string> labels;
    };
    std::vector<std::string> order;
    std::map<std::string, Family> families;
    std::istringstream page(FullMetricsPage());
    std::string line;
    while (std::getline(page, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            const std::string rest = line.substr(7);
            const std::string name = rest.substr(0, rest.find(' '));
            order.push_back(name);
            families[name].help = rest.substr(name.size() + 1);
        } else if (line.rfind("# TYPE ", 0) == 0) {
            const std::string rest = line.substr(7);
            const std::string name = rest.substr(0, rest.find(' '));
            families[name].type = rest.substr(name.size() + 1);
        } else if (!line.empty() && line[0] != '#') {
            const std::size_t open = line.find('{');
            const std::size_t close = line.find('}');
            if (open == std::string::npos || close == std::string::npos) continue;
            Family& f = families[line.substr(0, open)];
            std::istringstream labels(line.substr(open + 1, close - open - 1));
            std::string pair;
            while (std::getline(labels, pair, ','))
                if (pair.find('=') != std::string::npos)
                    f.labels.insert(pair.substr(0, pair.find('=')));
        }
    }
    for (const std::string& name : order) {
        const Family& f = families[name];
        std::string labels;
        for (const std::string& label : f.labels) labels += (labels.empty() ? "" : ", ") + label;
        l.rows.push_back(
            {Code(name), Text(f.type), labels.empty() ? Text("") : Code(labels), Text(f.help)});
    }
    return l;
}

List Topics() {
    List l;
    l.name = "mqtt-topics";
    l.section = "MQTT TOPICS";
    l.lead = "The MQTT export's topics (--mqtt), QoS 1:";
    l.heading = {Text("topic"), Text("retained"), Text("payload")};
    for (const jx3mqtt::TopicRow& t : jx3mqtt::kTopics)
        l.rows.push_back({Code(t.pattern), Text(t.retained ? "yes" : "no"), Text(t.payload)});
    return l;
}

List DiscoveryObjects() {
    jx3mqtt::DiscoveryInfo info;
    info.ups = "UPS";
    info.unique_base = "UNIT";
    List l;
    l.name = "mqtt-discovery";
    l.section = "MQTT DISCOVERY";
    l.lead =
        "With --mqtt-discovery, one retained discovery message per sensor, each reading the "
        "state topic:";
    l.heading = {Text("component"), Text("object"), Text("name")};
    for (const jx3mqtt::Discovery& d : jx3mqtt::DiscoveryMessages(info)) {
        // homeassistant/COMPONENT/NODE/OBJECT/config
        std::vector<std::string> levels;
        std::istringstream topic(d.topic);
        std::string level;
        while (std::getline(topic, level, '/')) levels.push_back(level);
        if (levels.size() != 5) continue;
        const std::size_t at = d.payload.find("\"name\":\"");
        const std::string name =
            at == std::string::npos
                ? std::string()
                : d.payload.substr(at + 8, d.payload.find('"', at + 8) - at - 8);
        l.rows.push_back({Code(levels[1]), Code(levels[3]), Text(name)});
    }
    return l;
}

List Readings() {
    List l;
    l.name = "readings";
    l.heading = {Text("name"), Text("unit"), Text("record member")};
    for (const jx3model::ReadingRow& r : jx3model::kReadings)
        l.rows.push_back({Code(r.name), Text(r.unit), Code(r.member)});
    return l;
}

std::string MarkdownCell(const Cell& c) {
    std::string t;
    for (const char ch : c.text) {
        if (ch == '|') t += '\\';
        t += ch;
    }
    if (c.code && !t.empty()) return "`" + t + "`";
    return t;
}

void PrintMarkdown(const List& l) {
    std::string out = "<!-- generated: " + l.name + " (scripts/doc-lists) -->\n";
    auto row = [&](const Row& r) {
        out += "|";
        for (const Cell& c : r) out += " " + MarkdownCell(c) + " |";
        out += "\n";
    };
    row(l.heading);
    out += "|";
    for (std::size_t i = 0; i < l.heading.size(); ++i) out += "---|";
    out += "\n";
    for (const Row& r : l.rows) row(r);
    out += "<!-- end generated: " + l.name + " -->\n";
    std::fputs(out.c_str(), stdout);
}

std::string Roff(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '`') continue;  // the documents' code marks
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    // A line that starts with a dot or quote would be a request.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

void PrintMan(const List& l) {
    std::string out = "[" + l.section + "]\n" + Roff(l.lead) + "\n";
    for (const Row& r : l.rows) {
        out += ".TP\n.B " + Roff(r.front().text) + "\n";
        std::string rest;
        // Each column but the last under its heading's name ("retained:
        // yes"); the last is the entry's text.
        for (std::size_t i = 1; i < r.size(); ++i) {
            if (r[i].text.empty()) continue;
            std::string cell = r[i].text;
            if (i + 1 < r.size()) cell = l.heading[i].text + ": " + cell;
            rest += (rest.empty() ? "" : "; ") + cell;
        }
        if (!rest.empty()) out += Roff(rest) + "\n";
    }
    std::fputs(out.c_str(), stdout);
}

}  // namespace

int PrintReference(const CLI::App& app, const std::string& format, const std::string& config_path) {
    std::vector<List> lists;
    lists.push_back(OptionsOf(app, "options"));
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        lists.push_back(OptionsOf(*sub, "options " + sub->get_name()));
    lists.push_back(ConfigKeys(app));
    lists.push_back(Variables());
    lists.push_back(Metrics());
    lists.push_back(Topics());
    lists.push_back(DiscoveryObjects());
    lists.push_back(Readings());
    constexpr const char* kPackaged = "/etc/jx3/jx3-host.json";
    for (List& l : lists)
        for (Row& r : l.rows)
            for (Cell& c : r)
                for (std::size_t at = c.text.find(config_path);
                     !config_path.empty() && at != std::string::npos;
                     at = c.text.find(config_path, at + 1))
                    c.text.replace(at, config_path.size(), kPackaged);
    for (const List& l : lists) {
        if (format == "markdown")
            PrintMarkdown(l);
        else if (!l.section.empty())
            PrintMan(l);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace jx3app
