// UniDataDevice::InitSetting: the keys the record holder reads itself before
// the host's own settings reader sees the document.
#pragma once

#include "unidata/uni_data_device.h"

template <typename Record, typename Base, int DataTypeId>
int UniDataDevice<Record, Base, DataTypeId>::InitSetting(const Json::Value& setting) {
    data_.data_id = this->data_id_;

    // A document that is not an object holds no keys; looking one up in an
    // array or a scalar would throw before the host's reader is reached.
    const bool keyed = setting.type() == Json::objectValue;
    const Json::Value& none = Json::Value::nullSingleton();

    const Json::Value& app = keyed ? setting["appSetting"] : none;
    if (Given(app) && app.type() == Json::objectValue) {
        const Json::Value& mode = app["b_mode"];
        if (Given(mode)) {
            // What atoi gives on this C library, without its undefined
            // behaviour beyond the range of int.
            b_mode_ = static_cast<int32_t>(std::strtol(mode.asString().c_str(), nullptr, 10));
            const uint32_t id = data_.data_id;
            WriteLine("InitSetting " + std::to_string(id) + " b_mode_:" + std::to_string(b_mode_));
        }
    }

    if (b_mode_ == 3) {
        WriteLine("here 1");
        const Json::Value& signals = keyed ? setting["thresholdSetting"] : none;
        if (Given(signals)) {
            WriteLine("here 2");
            // Only an object has named members; anything else has no signals.
            if (signals.type() == Json::objectValue) {
                for (auto it = signals.begin(); it != signals.end(); ++it) {
                    const std::string key = it.key().asString();
                    WriteLine("here " + key);
                    const Json::Value& signal = signals[key];
                    if (signal.type() != Json::objectValue) continue;

                    const Json::Value& name = signal["SignalName"];
                    if (Given(name)) {
                        std::string& slot = signal_name_map_[key];
                        slot = name.asString();
                    }

                    std::string identity;
                    static const char* const kPieces[] = {"NMAlarmID", "ID", "SignalNumber"};
                    for (const char* piece : kPieces) {
                        const Json::Value& v = signal[piece];
                        if (Given(v)) {
                            identity += v.asString();
                        } else {
                            WriteLine(std::to_string(this->data_id_) + " " + piece + " is missing");
                        }
                        identity += ';';
                    }

                    const int level = this->threshold_level_map_[key];
                    const float value = this->threshold_value_map_[key];
                    WriteLine("mobile:" + key + ":" + identity + " level:" + std::to_string(level) +
                              " value:" + GeneralText(value));
                    alarm_id_map_[key] = identity;
                }
            }
        }
    }

    return this->ZRNVDevice::InitSetting(setting);
}
