// The simulated UPS the host polls when no port is given: the simulator's
// own code, serving a pseudo-terminal on a thread of its own, so the host
// reaches it through a real tty exactly like a UPS on a serial adapter.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "sim/ups_sim.h"

namespace jx3engine {

class BuiltinSim {
  public:
    // Throws std::system_error when no pseudo-terminal can be had.
    BuiltinSim();
    ~BuiltinSim();
    BuiltinSim(const BuiltinSim&) = delete;
    BuiltinSim& operator=(const BuiltinSim&) = delete;

    // The slave side, for the host to open.
    const std::string& path() const { return path_; }

  private:
    jx3sim::Simulator sim_;
    std::string path_;
    int master_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace jx3engine
