// jx3-host built where libmosquitto was not found: --mqtt is refused (by
// ConfigureMqtt, before anything is written; this is never reached).
#include "engine/api.h"
#include "exports/mqtt/mqtt_options.h"

namespace jx3mqtt {

std::unique_ptr<jx3engine::HostObserver> StartMqtt(const MqttConfig&, jx3engine::HostApi&) {
    throw BadMqttInput("--mqtt: this jx3-host was built without MQTT (libmosquitto-dev missing)");
}

}  // namespace jx3mqtt
