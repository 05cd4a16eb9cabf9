// Pieces the server's tests share: records made from simulator answers and
// password hashes cheap enough for a test.
#pragma once

#include <crypt.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "driver/jx3_50m_data.h"
#include "driver/jx3_50m_fields.h"
#include "sim/ups_sim.h"

namespace nuttest {

// The record the driver holds after a round of these answers' fields. An
// answer's last field comes without its last byte, which the driver drops
// (unless the simulator ends its answers with ")").
inline std::vector<unsigned char> RecordOf(const jx3sim::Simulator& sim) {
    std::vector<unsigned char> rec(sizeof(JX3_50M_Data_t), 0);
    for (const jx3driver::FieldRow& row : jx3driver::kFields) {
        const std::vector<jx3sim::SimField>& fields = sim.Fields(row.answer);
        std::string text = fields.at(row.index).text;
        if (!sim.options().close_paren && row.index + 1u == fields.size() && !text.empty())
            text.pop_back();
        jx3driver::StoreField(row, text.c_str(), text.size(), rec.data());
    }
    return rec;
}

// A SHA-512-crypt hash at the method's lowest cost.
inline std::string HashOf(const std::string& password, const char* prefix = "$6$",
                          unsigned long cost = 1000) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting) == nullptr)
        throw std::runtime_error("crypt_gensalt_rn");
    crypt_data data{};
    const char* out = crypt_rn(password.c_str(), setting, &data, sizeof data);
    if (out == nullptr || out[0] == '*') throw std::runtime_error("crypt_rn");
    return out;
}

}  // namespace nuttest
