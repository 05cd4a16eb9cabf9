// A record as the plug-in would make it of the simulator's answers, with the
// status bits of Q1 and the battery charge of Q6 the test picks.
#pragma once

#include <string>
#include <vector>

namespace jx3test {

std::vector<unsigned char> RecordWith(const std::string& q1_status, const std::string& charge);

}  // namespace jx3test
