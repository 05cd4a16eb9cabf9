#include "engine/thresholds.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "common/log.h"
#include "framework/zrn_spdevice.h"
#include "model/jx3_50m_readings.h"
#include "model/reading_text.h"
#include "model/record_json.h"

namespace jx3engine {

void Thresholds::Take(ZRNSPDevice& dev, const Json::Value& setting) {
    for (SignalConfig& c : ParseSignals(setting)) {
        if (c.threshold) {
            dev.threshold_value_map_[c.key] = *c.threshold;
            dev.threshold_level_map_[c.key] = c.level;
        }
        if (std::find(dev.ao_signal_names_.begin(), dev.ao_signal_names_.end(), c.key) ==
            dev.ao_signal_names_.end())
            dev.ao_signal_names_.push_back(c.key);
        const std::string key = c.key;
        signals_[key].config = std::move(c);
    }
}

void Thresholds::Reload(ZRNSPDevice& dev, const Json::Value& settings, const RaisedOf& raised_of) {
    std::map<std::string, Signal> old;
    old.swap(signals_);
    dev.threshold_value_map_.clear();
    dev.threshold_level_map_.clear();
    dev.ao_signal_names_.clear();
    dev.InitSetting(settings);  // comes back as Take
    for (auto& [key, sig] : signals_) {
        const auto was = old.find(key);
        if (was != old.end()) {
            sig.raised = was->second.raised;
            sig.last_reported = was->second.last_reported;
        } else if (const std::optional<bool> raised = raised_of(key)) {
            sig.raised = *raised;
        }
    }
}

void Thresholds::LoadRaised(const std::function<bool(const std::string& key)>& raised_of) {
    for (auto& [key, sig] : signals_) sig.raised = raised_of(key);
}

void Thresholds::SetCheckedValues(ZRNSPDevice& dev, const unsigned char* data,
                                  const jx3model::Snapshot& snap,
                                  const std::optional<jx3model::Annex>& annex) const {
    for (const auto& [key, sig] : signals_) {
        const jx3model::ReadingRow* r = jx3model::ReadingByMember(sig.config.field->name);
        const jx3model::ReadingValue* v = r != nullptr ? snap.Present(r->name) : nullptr;
        const std::size_t field = static_cast<std::size_t>(sig.config.field - jx3driver::kFields);
        if (r != nullptr ? v == nullptr : annex && annex->Absent(field)) {
            dev.ao_signal_values_.erase(key);
            continue;
        }
        dev.ao_signal_values_[key] = static_cast<float>(
            v != nullptr ? v->value : jx3model::ReadingOf(*sig.config.field, data).Value());
    }
}

bool Thresholds::ReportDue(const std::string& name, const std::string& key, float value) {
    const auto it = signals_.find(key);
    if (it == signals_.end() || !it->second.config.report_change) return false;
    Signal& sig = it->second;
    if (sig.last_reported) {
        // Readings have at most two decimals; the move is taken to three, so
        // a float's representation error cannot decide whether 221.2 -> 221.3
        // moved by more than 0.1.
        const double moved =
            std::round(std::fabs(static_cast<double>(value) - *sig.last_reported) * 1000.0) /
            1000.0;
        if (moved <= *sig.config.report_change) return false;
    }
    JX3_LOG(name << ": report due: " << KeyForLog(key) << " " << jx3model::JsonFloat(value)
                 << " (last reported "
                 << (sig.last_reported ? jx3model::JsonFloat(*sig.last_reported) : "none") << ")");
    sig.last_reported = value;
    return true;
}

int Thresholds::Check(const ZRNSPDevice& dev, uint32_t data_id, const std::string& name,
                      const std::string& key, float value, std::optional<Crossing>* crossing) {
    const auto it = signals_.find(key);
    if (it == signals_.end() || !it->second.config.threshold) return 0;
    Signal& sig = it->second;
    // The maps are the device's view of its thresholds; the settings filled them.
    const auto tv = dev.threshold_value_map_.find(key);
    const float threshold =
        tv != dev.threshold_value_map_.end() ? tv->second : *sig.config.threshold;
    const auto tl = dev.threshold_level_map_.find(key);
    const int level = tl != dev.threshold_level_map_.end() ? tl->second : sig.config.level;
    const bool in_alarm = sig.config.below ? value < threshold : value > threshold;
    if (in_alarm == sig.raised) return in_alarm ? level : 0;

    Crossing c;
    c.row.data_id = data_id;
    c.row.signal = key;
    c.row.field = sig.config.field->name;
    c.row.raised = in_alarm;
    // Stored as the decimals the reading and the setting were written with,
    // not as the float's binary expansion (221.3, not 221.300003).
    c.row.value = jx3model::FloatDecimal(value);
    c.row.threshold = jx3model::FloatDecimal(threshold);
    c.row.direction = sig.config.below ? "below" : "above";
    c.row.level = level;
    c.event = ThresholdEvent{key, sig.config.field->name, in_alarm, sig.config.below};
    std::ostringstream warning;
    warning << name << ": alarm " << (in_alarm ? "raised" : "cleared") << ": "
            << jx3model::AlarmText(KeyForLog(key), sig.config.field->name,
                                   jx3model::FloatDecimal(value), sig.config.below,
                                   jx3model::FloatDecimal(threshold))
            << (in_alarm ? "" : " no longer");
    c.warning = warning.str();
    c.threshold = threshold;
    sig.raised = in_alarm;
    *crossing = std::move(c);
    return in_alarm ? level : 0;
}

std::vector<ThresholdAlarm> Thresholds::Alarms(const ZRNSPDevice& dev) const {
    std::vector<ThresholdAlarm> alarms;
    for (const auto& [key, sig] : signals_) {
        if (!sig.config.threshold) continue;
        ThresholdAlarm a;
        a.signal = key;
        const jx3model::ReadingRow* r = jx3model::ReadingByMember(sig.config.field->name);
        a.reading = r != nullptr ? r->name : sig.config.field->name;
        a.below = sig.config.below;
        const auto tv = dev.threshold_value_map_.find(key);
        a.threshold = tv != dev.threshold_value_map_.end() ? tv->second : *sig.config.threshold;
        a.raised = sig.raised;
        alarms.push_back(std::move(a));
    }
    return alarms;
}

std::vector<ThresholdEvent> Thresholds::RaisedEvents() const {
    std::vector<ThresholdEvent> events;
    for (const auto& [key, sig] : signals_)
        if (sig.raised) events.push_back({key, sig.config.field->name, true, sig.config.below});
    return events;
}

}  // namespace jx3engine
