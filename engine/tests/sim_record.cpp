#include "engine/tests/sim_record.h"

#include <json/value.h>

#include "driver/jx3_50m_data.h"
#include "driver/jx3_50m_fields.h"
#include "sim/ups_sim.h"

namespace jx3test {

std::vector<unsigned char> RecordWith(const std::string& q1_status, const std::string& charge) {
    Json::Value sc(Json::objectValue);
    jx3sim::Simulator base{jx3sim::SimOptions{}};
    for (const char* q : {"Q1", "Q6"}) sc[q] = Json::Value(Json::arrayValue);
    for (const jx3sim::SimField& f : base.Fields(jx3driver::Answer::Q1)) sc["Q1"].append(f.text);
    for (const jx3sim::SimField& f : base.Fields(jx3driver::Answer::Q6)) sc["Q6"].append(f.text);
    sc["Q1"][7] = q1_status;
    sc["Q6"][15] = charge;
    jx3sim::SimOptions o;
    o.scenario = sc;
    const jx3sim::Simulator sim(o);
    std::vector<unsigned char> rec(sizeof(JX3_50M_Data_t), 0);
    for (const jx3driver::FieldRow& row : jx3driver::kFields) {
        const std::string& text = sim.Fields(row.answer).at(row.index).text;
        jx3driver::StoreField(row, text.c_str(), text.size(), rec.data());
    }
    return rec;
}

}  // namespace jx3test
