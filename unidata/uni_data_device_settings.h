// UniDataDevice::InitSetting: the keys the record holder reads itself before
// the host's own settings reader sees the document.
#pragma once

#include "unidata/uni_data_device.h"

template <typename Record, typename Base, int DataTypeId>
int UniDataDevice<Record, Base, DataTypeId>::InitSetting(const Json::Value& setting) {
    data_.data_id = this->data_id_;

    const Json::Value& app = setting["appSetting"];
    if (Given(app) && app.type() == Json::objectValue) {
        const Json::Value& mode = app["b_mode"];
        if (Given(mode)) {
            // What atoi gives on this C library, without its undefined
            // behaviour beyond the range of int.
            b_mode_ = static_cast<int32_t>(std::strtol(mode.asString().c_str(), nullptr, 10));
            const uint32_t id = data_.data_id;
            std::cout << "InitSetting " << id << " b_mode_:" << b_mode_ << std::endl;
        }
    }

    if (b_mode_ == 3) {
        std::cout << "here 1" << std::endl;
        const Json::Value& signals = setting["thresholdSetting"];
        if (Given(signals)) {
            std::cout << "here 2" << std::endl;
            // Only an object has named members; anything else has no signals.
            if (signals.type() == Json::objectValue) {
                for (auto it = signals.begin(); it != signals.end(); ++it) {
                    const std::string key = it.key().asString();
                    std::cout << "here " << key << std::endl;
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
                            std::cout << this->data_id_ << " " << piece << " is missing"
                                      << std::endl;
                        }
                        identity += ';';
                    }

                    const int level = this->threshold_level_map_[key];
                    const float value = this->threshold_value_map_[key];
                    std::cout << "mobile:" << key << ":" << identity << " level:" << level
                              << " value:" << value << std::endl;
                    alarm_id_map_[key] = identity;
                }
            }
        }
    }

    return this->ZRNVDevice::InitSetting(setting);
}
