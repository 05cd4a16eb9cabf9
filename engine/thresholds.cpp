// The threshold and report-on-change signals of the settings: what the
// plug-in's checks are told, the alarm rows and events of a crossing, and
// the alarms' view for the exports.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/log.h"
#include "common/time_text.h"
#include "engine/bench_device.h"
#include "engine/bench_host.h"
#include "model/record_json.h"
#include "store/store.h"
#include "store/store_writer.h"

namespace jx3host {

void BenchHost::TakeSignals(Device& d, const Json::Value& setting) {
    ZRNSPDevice& dev = *d.dev;
    for (SignalConfig& c : ParseSignals(setting)) {
        if (c.threshold) {
            dev.threshold_value_map_[c.key] = *c.threshold;
            dev.threshold_level_map_[c.key] = c.level;
        }
        if (std::find(dev.ao_signal_names_.begin(), dev.ao_signal_names_.end(), c.key) ==
            dev.ao_signal_names_.end())
            dev.ao_signal_names_.push_back(c.key);
        const std::string key = c.key;
        d.signals[key].config = std::move(c);
    }
}

// The values the plug-in's checks of this record see. A reading the UPS
// did not give is not checked at all.
void BenchHost::SetCheckedValues(Device& d, const unsigned char* data, unsigned int,
                                 const jx3::Snapshot& snap) {
    ZRNSPDevice& dev = *d.dev;
    for (const auto& [key, sig] : d.signals) {
        const jx3::ReadingRow* r = jx3::ReadingByMember(sig.config.field->name);
        const jx3::ReadingValue* v = r != nullptr ? snap.Present(r->name) : nullptr;
        const std::size_t field = static_cast<std::size_t>(sig.config.field - jx3::kFields);
        if (r != nullptr ? v == nullptr : d.annex && d.annex->Absent(field)) {
            dev.ao_signal_values_.erase(key);
            continue;
        }
        dev.ao_signal_values_[key] = static_cast<float>(
            v != nullptr ? v->value : ReadingOf(*sig.config.field, data).Value());
    }
}

bool BenchHost::CheckAOReport(ZRNVDevice& dev, const std::string& key, float value) {
    Device* d = Find(dev);
    if (d == nullptr) return false;
    const auto it = d->signals.find(key);
    if (it == d->signals.end() || !it->second.config.report_change) return false;
    Device::Signal& sig = it->second;
    if (sig.last_reported) {
        // Readings have at most two decimals; the move is taken to three, so
        // a float's representation error cannot decide whether 221.2 -> 221.3
        // moved by more than 0.1.
        const double moved =
            std::round(std::fabs(static_cast<double>(value) - *sig.last_reported) * 1000.0) /
            1000.0;
        if (moved <= *sig.config.report_change) return false;
    }
    JX3_LOG(d->name << ": report due: " << KeyForLog(key) << " " << JsonFloat(value)
                    << " (last reported "
                    << (sig.last_reported ? JsonFloat(*sig.last_reported) : "none") << ")");
    sig.last_reported = value;
    return true;
}

AlarmRow BenchHost::AlarmRowOf(const Device& d, const std::string& key, bool in_alarm, float value,
                               float threshold, int level) const {
    const Device::Signal& sig = d.signals.at(key);
    AlarmRow row;
    row.data_id = d.data_id;
    row.signal = key;
    row.field = sig.config.field->name;
    row.raised = in_alarm;
    // Stored as the decimals the reading and the setting were written with,
    // not as the float's binary expansion (221.3, not 221.300003).
    row.value = FloatDecimal(value);
    row.threshold = FloatDecimal(threshold);
    row.direction = sig.config.below ? "below" : "above";
    row.level = level;
    return row;
}

int BenchHost::CheckThreshold(ZRNVDevice& dev, const std::string& key, const std::string&,
                              const float& value, int) {
    Device* d = Find(dev);
    if (d == nullptr) return 0;
    const auto it = d->signals.find(key);
    if (it == d->signals.end() || !it->second.config.threshold) return 0;
    Device::Signal& sig = it->second;
    // The maps are the device's view of its thresholds; the settings filled them.
    const auto tv = dev.threshold_value_map_.find(key);
    const float threshold =
        tv != dev.threshold_value_map_.end() ? tv->second : *sig.config.threshold;
    const auto tl = dev.threshold_level_map_.find(key);
    const int level = tl != dev.threshold_level_map_.end() ? tl->second : sig.config.level;
    const bool in_alarm = sig.config.below ? value < threshold : value > threshold;
    if (in_alarm == sig.raised) return in_alarm ? level : 0;

    AlarmRow row = AlarmRowOf(*d, key, in_alarm, value, threshold, level);
    const std::time_t at = RecordTime(*d);
    row.at = LocalTimeTextOf(at);
    writer_->AddAlarm(row, at);
    sig.raised = in_alarm;
    const ThresholdEvent event{key, sig.config.field->name, in_alarm, sig.config.below};
    Notify([&](HostObserver& o) { o.OnThreshold(d->info, event); });
    JX3_LOG_WARN(d->name << ": alarm " << (in_alarm ? "raised" : "cleared") << ": "
                         << KeyForLog(key) << " " << JsonFloat(value)
                         << (sig.config.below ? " below " : " above ") << JsonFloat(threshold)
                         << (in_alarm ? "" : " no longer"));
    unprinted_.push_back(AlarmLine(row, value, threshold));
    return in_alarm ? level : 0;
}

std::vector<ThresholdAlarm> BenchHost::AlarmsOf(const Device& d) const {
    std::vector<ThresholdAlarm> alarms;
    for (const auto& [key, sig] : d.signals) {
        if (!sig.config.threshold) continue;
        ThresholdAlarm a;
        a.signal = key;
        const jx3::ReadingRow* r = jx3::ReadingByMember(sig.config.field->name);
        a.reading = r != nullptr ? r->name : sig.config.field->name;
        a.below = sig.config.below;
        const auto tv = d.dev->threshold_value_map_.find(key);
        a.threshold = tv != d.dev->threshold_value_map_.end() ? tv->second : *sig.config.threshold;
        a.raised = sig.raised;
        alarms.push_back(std::move(a));
    }
    return alarms;
}

// New settings: alarm states and report baselines stay with their signals;
// a new signal's state is read from the database.
void BenchHost::ReloadSignals(Device& d) {
    std::map<std::string, Device::Signal> old;
    old.swap(d.signals);
    ZRNSPDevice& dev = *d.dev;
    dev.threshold_value_map_.clear();
    dev.threshold_level_map_.clear();
    dev.ao_signal_names_.clear();
    dev.InitSetting(config_.settings);
    for (auto& [key, sig] : d.signals) {
        const auto was = old.find(key);
        if (was != old.end()) {
            sig.raised = was->second.raised;
            sig.last_reported = was->second.last_reported;
        } else if (store_ != nullptr) {
            try {
                sig.raised = store_->AlarmRaised(d.data_id, key);
            } catch (const std::exception& e) {
                // Taken as cleared: the next reading over the threshold
                // raises it again.
                DatabaseFailed(e);
            }
        }
    }
}

}  // namespace jx3host
