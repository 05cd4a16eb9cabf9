#include "driver/jx3_50m.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace {
// The driver's step while it waits for the answer to a poll command: the
// steps follow the table's order.
constexpr int32_t StepOf(jx3driver::Answer a) {
    return JX3_50M::STEP_RT + static_cast<int32_t>(a);
}
static_assert(StepOf(jx3driver::Answer::Q1) == JX3_50M::STEP_Q1 &&
                  StepOf(jx3driver::Answer::Q6) == JX3_50M::STEP_Q6,
              "one step per poll command, in the table's order");

template <std::size_t N>
void Put(unsigned char (&to)[N], jx3driver::Answer a) {
    std::memcpy(to, jx3driver::CommandFor(a).bytes.data(), N);
}
}  // namespace

JX3_50M::JX3_50M() {
    static_assert(
        jx3driver::CommandFor(jx3driver::Answer::RT).bytes.size() == sizeof(cmd_rt_) &&
            jx3driver::CommandFor(jx3driver::Answer::Q1).bytes.size() == sizeof(cmd_q1_) &&
            jx3driver::CommandFor(jx3driver::Answer::Q6).bytes.size() == sizeof(cmd_q6_),
        "each command buffer holds its command's bytes");
    Put(cmd_rt_, jx3driver::Answer::RT);
    Put(cmd_q1_, jx3driver::Answer::Q1);
    Put(cmd_q6_, jx3driver::Answer::Q6);
    device_type_ = "jx3_50m";
    baud_rate_ = 2400;
    recv_len_ = 0;
}

// The buffer a poll command is sent from.
const unsigned char* JX3_50M::CommandBytes(jx3driver::Answer a) const {
    const unsigned char* const buffers[] = {cmd_rt_, cmd_q1_, cmd_q6_};
    static_assert(sizeof(buffers) / sizeof(buffers[0]) == jx3driver::kPollCommandCount,
                  "a buffer for each poll command");
    return buffers[static_cast<std::size_t>(a)];
}

void JX3_50M::Send(jx3driver::Answer a) {
    cur_cmd_ = StepOf(a);
    ZRNSPDevice::SendData(CommandBytes(a),
                          static_cast<unsigned int>(jx3driver::CommandFor(a).bytes.size()));
}

JX3_50M::~JX3_50M() {}

double JX3_50M::Get_Value(unsigned int, const std::string&) const {
    if (!data_ready_) throw std::out_of_range("数据未就绪");
    // A ready device without a time point cannot vouch for its data's age.
    if (last_update_.is_special()) throw std::out_of_range("数据已超时");
    const auto now = boost::posix_time::second_clock::local_time();
    const int64_t age = (now - last_update_).total_seconds();
    if (age > 60) throw std::out_of_range("数据已超时");
    throw std::out_of_range("不支持变量");
}

bool JX3_50M::RefreshStatus() {
    ZRNSPDevice::RefreshStatus();
    Send(jx3driver::kCommands[0].answer);
    return true;
}

void JX3_50M::RunCheckThreshold() {}

bool JX3_50M::process(unsigned char* buf, unsigned int len) {
    // Room test over the whole chunk before it is scanned; a held count the
    // host corrupted is treated as no room at all.
    if (recv_len_ < 0 || recv_len_ > kRecvBufSize ||
        len > static_cast<unsigned int>(kRecvBufSize - recv_len_)) {
        Reset();
        return false;
    }
    if (len == 0) return true;

    const void* cr = std::memchr(buf, 0x0D, len);
    if (cr == nullptr) {
        std::memcpy(recv_buf_ + recv_len_, buf, len);
        recv_len_ += static_cast<int32_t>(len);
        return true;
    }
    const auto before = static_cast<unsigned int>(static_cast<const unsigned char*>(cr) - buf);
    std::memcpy(recv_buf_ + recv_len_, buf, before);
    recv_len_ += static_cast<int32_t>(before);

    // The answer asked for by the step; in no step, an answer nobody asked for.
    if (cur_cmd_ < STEP_RT ||
        static_cast<std::size_t>(cur_cmd_ - STEP_RT) >= jx3driver::kPollCommandCount) {
        recv_len_ = 0;
        return true;
    }
    const jx3driver::Answer answer = jx3driver::kCommands[cur_cmd_ - STEP_RT].answer;

    if (!TakeAnswer(answer)) {
        Reset();
        return false;
    }
    recv_len_ = 0;
    StoreAnswer(answer);

    const jx3driver::CommandRow* next = jx3driver::NextPollCommand(answer);
    if (next == nullptr) {
        RoundDone();
        return false;
    }
    Send(next->answer);
    return true;
}

// Whether the collected bytes hold an answer of the form `answer` has; if so
// its fields are left in fields_. An answer begins after a "(": bytes before
// it (line noise, the LF of a CR LF pair) are not part of it, and a "("
// inside a text field is no start when an earlier one gives the answer
// (jx3driver::AnswerStart). The last collected byte is left out whatever it is:
// real units end with the last field's own last character, some firmware
// with ")". Anything else the line made of an answer (a damaged byte,
// another command's answer, a wrong field count) is refused whole, so the
// record only ever holds readings the UPS sent for the command just sent.
// A carriage return that came too early is the host's to tell, by the
// silence after it.
bool JX3_50M::TakeAnswer(jx3driver::Answer answer) {
    const std::string_view bytes(reinterpret_cast<const char*>(recv_buf_),
                                 static_cast<std::size_t>(recv_len_));
    const std::size_t start = jx3driver::AnswerStart(answer, bytes);
    if (start == std::string_view::npos) return false;
    char* const text = reinterpret_cast<char*>(recv_buf_) + start;
    char* const text_end = reinterpret_cast<char*>(recv_buf_) + (recv_len_ - 1);

    // The separator goes in by reference: split keeps its finder in a
    // boost::function, whose in-place buffer is too small for is_any_of's
    // own set, so passing it by value costs ten heap blocks per answer (the
    // finder is copied with every iterator) and a copy of the set per field.
    const auto space = boost::is_any_of(" ");
    boost::split(fields_, boost::make_iterator_range(text, text_end), std::cref(space));
    return true;
}

void JX3_50M::StoreAnswer(jx3driver::Answer answer) {
    // Every field ends either at a separator or at the excluded last byte,
    // both inside the buffer (at most 4095 bytes are held here); a 0 there
    // lets the C library's readers stop at the field's end.
    for (Field& f : fields_) *f.end() = '\0';
    const jx3driver::AnswerRows rows = jx3driver::RowsOf(answer);
    auto* record = reinterpret_cast<unsigned char*>(&data_);
    for (std::size_t i = rows.first; i < rows.first + rows.count; ++i) {
        const jx3driver::FieldRow& field_row = jx3driver::kFields[i];
        const Field& f = fields_[field_row.index];
        jx3driver::StoreField(field_row, f.begin(), static_cast<std::size_t>(f.size()), record);
    }
}
