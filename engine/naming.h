// Device naming: the one place that decides each device's data id and the
// UPS name every export shows it by.
//
//   "upsNames": {"1": "rack-a"}   settings key: the UPS name of a data id
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jx3engine {

// The data id of device k: `data_ids[k]` where given, else first + k.
uint32_t DataIdOf(const std::vector<uint32_t>& data_ids, uint32_t first, std::size_t k);
// The name the clients see: `given`, or "jx3-<data id>" when it is empty.
std::string UpsNameOr(const std::string& given, uint32_t data_id);

// A UPS as the log, status and history say it: its name first, as every
// export calls it, then the data id its rows are stored by: "rack-a (data
// id 1)".
std::string UpsLabel(const std::string& name, uint32_t data_id);

// The UPS names of the devices with these data ids, in device order: a
// name already given (`given`, from the configuration file's ports) stays,
// the settings' upsNames fill the others, "" where neither names one. The
// names the clients will see, defaults included, must be unique. Throws
// jx3auth::SettingsError naming the key.
std::vector<std::string> ReadUpsNames(const Json::Value& settings,
                                      const std::vector<uint32_t>& data_ids,
                                      std::vector<std::string> given = {});

}  // namespace jx3engine
