// The running host's view of its database writes, for `jx3-host status`
// (another process): a small file beside the database ("DB-state"). It is
// made at the start, while there is room, at a fixed size, and then only
// overwritten in place: rewriting blocks a file already has needs no new
// room, so it still tells the truth when the disk is full.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "store/store_state.h"

namespace jx3store {

std::string StateFilePath(const std::string& db);

class StateFile {
  public:
    static constexpr std::size_t kSize = 512;
    // Makes the file; a file that cannot be made is no error (status then
    // says nothing of the writes).
    explicit StateFile(const std::string& path);
    ~StateFile();
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    void Write(const StoreState& state, std::time_t failing_since, bool running);
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

struct StoredState {
    long pid = 0;
    bool running = false;  // the host had not stopped when it last wrote
    std::time_t updated = 0;
    std::time_t failing_since = 0;  // 0: the writes succeed
    StoreState state;
};

// What the file says; nothing when there is no file or it is not one.
std::optional<StoredState> ReadStateFile(const std::string& path);

}  // namespace jx3store
