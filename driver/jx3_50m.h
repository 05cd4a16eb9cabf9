// Driver of the JX3-50M three-phase UPS: polls the table's poll commands
// ("RT", "Q1" and "Q6", jx3_50m_commands.h) over a 2400-baud line and
// publishes their answers as one record per round.
#pragma once

#include <boost/container/small_vector.hpp>
#include <boost/range/iterator_range.hpp>
#include <string>

#include "driver/jx3_50m_data.h"
#include "driver/jx3_50m_fields.h"
#include "framework/zrn_spdevice.h"
#include "unidata/uni_data_device.h"

class JX3_50M : public UniDataDevice<JX3_50M_Data_t, ZRNSPDevice, 5035> {
  public:
    enum Step : int32_t { STEP_RT = 10, STEP_Q1 = 11, STEP_Q6 = 12 };

    JX3_50M();
    ~JX3_50M() override;

    double Get_Value(unsigned int index, const std::string& name) const override;
    bool RefreshStatus() override;
    bool process(unsigned char* buf, unsigned int len) override;
    void RunCheckThreshold() override;

    // Each poll command's bytes, filled from the command table.
    unsigned char cmd_rt_[3];
    unsigned char cmd_q1_[3];
    unsigned char cmd_q6_[3];

  private:
    // Views into recv_buf_; kept between answers so a realistic answer
    // (at most a few dozen fields) is split without touching the heap.
    using Field = boost::iterator_range<char*>;
    boost::container::small_vector<Field, 32> fields_;

    const unsigned char* CommandBytes(jx3driver::Answer a) const;
    // Sends the poll command asking for `a` and waits for its answer.
    void Send(jx3driver::Answer a);
    bool TakeAnswer(jx3driver::Answer answer);
    void StoreAnswer(jx3driver::Answer answer);
};
