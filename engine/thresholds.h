// The threshold and report-on-change signals of one device's settings: what
// the plug-in's checks are told, whether a report is due, the alarm row of
// a crossing, and the alarms' view for the exports. The plug-in's device
// keeps its own maps of the thresholds (the settings fill them); these are
// read and filled here.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/signals.h"
#include "model/alarm.h"
#include "model/jx3_50m_snapshot.h"

class ZRNSPDevice;

namespace jx3engine {

class Thresholds {
  public:
    struct Signal {
        SignalConfig config;
        bool raised = false;
        std::optional<float> last_reported;
    };
    // A threshold crossed or crossed back: the alarm row to store (its `at`
    // is the record's moment, the caller's), the event for the exports, the
    // warning for the log, and the threshold it was checked against.
    struct Crossing {
        jx3model::AlarmRow row;
        ThresholdEvent event;
        std::string warning;
        float threshold = 0.0F;
    };
    // Whether a signal new to the settings is raised in the database; none:
    // not known (it stays cleared).
    using RaisedOf = std::function<std::optional<bool>(const std::string& key)>;

    // The signals of a settings document (the plug-in's InitSetting hands
    // it on), added to those taken before.
    void Take(ZRNSPDevice& dev, const Json::Value& setting);
    // New settings: the device reads them again (and hands them here);
    // alarm states and report baselines stay with their signals, a new
    // signal's state is `raised_of`'s. The plug-in's exceptions pass.
    void Reload(ZRNSPDevice& dev, const Json::Value& settings, const RaisedOf& raised_of);
    // Each signal's alarm state as the database keeps it; its errors pass.
    void LoadRaised(const std::function<bool(const std::string& key)>& raised_of);

    // The values the plug-in's checks of this record see. A reading the UPS
    // did not give is not checked at all.
    void SetCheckedValues(ZRNSPDevice& dev, const unsigned char* data,
                          const jx3model::Snapshot& snap,
                          const std::optional<jx3model::Annex>& annex) const;
    // The plug-in's report check: due once the value moved beyond the
    // signal's ReportChange since the last report (logged, with `name`).
    bool ReportDue(const std::string& name, const std::string& key, float value);
    // The plug-in's threshold check: the level while in alarm, else 0;
    // `crossing` is set when the alarm state changed.
    int Check(const ZRNSPDevice& dev, uint32_t data_id, const std::string& name,
              const std::string& key, float value, std::optional<Crossing>* crossing);

    // Every threshold signal, raised or not, as the exports show them.
    std::vector<ThresholdAlarm> Alarms(const ZRNSPDevice& dev) const;
    // The events of the alarms raised now (those still raised from before).
    std::vector<ThresholdEvent> RaisedEvents() const;

  private:
    std::map<std::string, Signal> signals_;
};

}  // namespace jx3engine
