// What the server says of itself and of the driver behind it.
#pragma once

namespace jx3nut {

#ifndef JX3_VERSION
#define JX3_VERSION "unversioned"
#endif

inline constexpr const char* kDriverName = "jx3_50m";
inline constexpr const char* kDriverVersion = JX3_VERSION;

}  // namespace jx3nut
