#include "engine/builtin_sim.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>

namespace jx3engine {

BuiltinSim::BuiltinSim() : sim_(jx3sim::SimOptions{}) {
    master_ = jx3sim::OpenPty(&path_);
    // The host's event loop takes SIGINT and SIGTERM; the simulator's thread
    // is kept out of their way.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    thread_ = std::thread([this] { sim_.Serve(master_, stop_); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

BuiltinSim::~BuiltinSim() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) ::close(master_);
}

}  // namespace jx3engine
