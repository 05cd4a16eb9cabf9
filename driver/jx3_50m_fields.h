// Where every answer field goes in the record, and how it is converted.
//
// One table serves the parser (answer text -> record), the decoders of the
// bench host (record -> readings) and the simulator (readings -> answers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "driver/jx3_50m_commands.h"
#include "driver/jx3_50m_data.h"

namespace jx3driver {

enum class Conv : uint8_t {
    Text,    // the first `width` bytes of the field, zero padded
    Int,     // atoi, low 16 bits
    X10,     // atof * 10.0 truncated toward zero, low 16 bits
    X100,    // atof * 100.0 truncated toward zero, low 16 bits
    IntX10,  // atoi * 10, low 16 bits
    Char,    // one character of the field (char_pos), 0 if it has none
};

struct FieldRow {
    const char* name;  // the record member's name
    Answer answer;
    uint8_t index;   // field index within the answer
    uint8_t offset;  // first record byte
    uint8_t width;   // record bytes
    Conv conv;
    uint8_t char_pos;  // for Conv::Char
};

// clang-format off
#define JX3_FIELD(member, ans, idx, conv, pos)                                             \
    FieldRow {                                                                            \
        #member, Answer::ans, idx, static_cast<uint8_t>(offsetof(JX3_50M_Data_t, member)), \
            static_cast<uint8_t>(sizeof(JX3_50M_Data_t::member)), Conv::conv, pos          \
    }

// Rows are in answer order and, within an answer, in ascending field order:
// the order in which the parser stores them.
inline constexpr FieldRow kFields[] = {
    JX3_FIELD(rt_field0_text, RT, 0, Text, 0),
    JX3_FIELD(rt_field1_text, RT, 1, Text, 0),
    JX3_FIELD(rt_field2_text, RT, 2, Text, 0),
    JX3_FIELD(rt_field3_text, RT, 3, Text, 0),
    JX3_FIELD(rt_field4, RT, 4, Int, 0),
    JX3_FIELD(rt_field5_x100, RT, 5, X100, 0),
    JX3_FIELD(rt_field6, RT, 6, Int, 0),
    JX3_FIELD(rt_field7_x10, RT, 7, X10, 0),
    JX3_FIELD(rt_field8, RT, 8, Int, 0),
    JX3_FIELD(rt_field9, RT, 9, Int, 0),
    JX3_FIELD(q1_field0_x10, Q1, 0, X10, 0),
    JX3_FIELD(q1_field1_x10, Q1, 1, X10, 0),
    JX3_FIELD(q1_field2_x10, Q1, 2, X10, 0),
    JX3_FIELD(q1_field3_x10, Q1, 3, IntX10, 0),
    JX3_FIELD(q1_field4_x10, Q1, 4, X10, 0),
    JX3_FIELD(q1_field5_x100, Q1, 5, X100, 0),
    JX3_FIELD(q1_field6_x10, Q1, 6, X10, 0),
    JX3_FIELD(q1_field7_char0, Q1, 7, Char, 0),
    JX3_FIELD(q6_field0_x10, Q6, 0, X10, 0),
    JX3_FIELD(q6_field1_x10, Q6, 1, X10, 0),
    JX3_FIELD(q6_field2_x10, Q6, 2, X10, 0),
    JX3_FIELD(q6_field3_x10, Q6, 3, X10, 0),
    JX3_FIELD(q6_field4_x10, Q6, 4, X10, 0),
    JX3_FIELD(q6_field5_x10, Q6, 5, X10, 0),
    JX3_FIELD(q6_field6_x10, Q6, 6, X10, 0),
    JX3_FIELD(q6_field7_x10, Q6, 7, X10, 0),
    JX3_FIELD(q6_field8, Q6, 8, Int, 0),
    JX3_FIELD(q6_field9, Q6, 9, Int, 0),
    JX3_FIELD(q6_field10, Q6, 10, Int, 0),
    JX3_FIELD(q6_field11_x10, Q6, 11, X10, 0),
    JX3_FIELD(q6_field12_x10, Q6, 12, X10, 0),
    JX3_FIELD(q6_field13_x10, Q6, 13, X10, 0),
    JX3_FIELD(q6_field14, Q6, 14, Int, 0),
    JX3_FIELD(q6_field15, Q6, 15, Int, 0),
    JX3_FIELD(q6_field16_char0, Q6, 16, Char, 0),
    JX3_FIELD(q6_field16_char1, Q6, 16, Char, 1),
};
#undef JX3_FIELD
// clang-format on

inline constexpr std::size_t kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

// kFields index of a record member, kFieldCount when there is none: the
// one lookup of a field by its name.
constexpr std::size_t FieldIndex(std::string_view member) {
    for (std::size_t i = 0; i < kFieldCount; ++i)
        if (member == kFields[i].name) return i;
    return kFieldCount;
}

// The row of a record member by its name, or nullptr.
constexpr const FieldRow* FieldByName(std::string_view member) {
    const std::size_t i = FieldIndex(member);
    return i == kFieldCount ? nullptr : &kFields[i];
}

// The rows of one answer: kFields[first, first + count).
struct AnswerRows {
    std::size_t first;
    std::size_t count;
    std::size_t fields_taken;  // fields the answer must have at least
};

constexpr AnswerRows RowsOf(Answer a) {
    std::size_t first = kFieldCount, count = 0, taken = 0;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (kFields[i].answer != a) continue;
        if (first == kFieldCount) first = i;
        ++count;
        if (kFields[i].index + 1u > taken) taken = kFields[i].index + 1u;
    }
    return AnswerRows{first, count, taken};
}

static_assert(RowsOf(Answer::RT).fields_taken == 10, "RT takes fields 0-9");
static_assert(RowsOf(Answer::Q1).fields_taken == 8, "Q1 takes fields 0-7");
static_assert(RowsOf(Answer::Q6).fields_taken == 17, "Q6 takes fields 0-16");

// An answer starts with "(". Bytes before the last "(" are not part of it
// (line noise, a late LF). Real units end it with the last field's own
// characters, some firmware with ")"; the byte before the carriage return is
// dropped either way.
inline constexpr char kAnswerOpen = '(';

// The form a field must have for its answer to be taken. A field stored as a
// number must read as one (see HasNumberForm); a text or character field may
// hold any printable bytes.
enum class Form : uint8_t { Any, Number };

constexpr Form FormOf(Conv conv) {
    return conv == Conv::Text || conv == Conv::Char ? Form::Any : Form::Number;
}

// Fraction digits of a number the UPS sends for a field of this conversion:
// an int x10 field is sent as a whole number, its scale only makes room for
// a fraction the UPS never gives.
constexpr int DecimalsOf(Conv conv) {
    return conv == Conv::X10 ? 1 : conv == Conv::X100 ? 2 : 0;
}

// Whether the record stores the field as a number (every reader of the
// record asks this one question of the table).
constexpr bool IsNumber(Conv conv) {
    return FormOf(conv) == Form::Number;
}

// An answer always has the fields its rows are stored from, and every poll
// command's answer has rows.
constexpr bool ShapesHoldTheRows() {
    for (std::size_t k = 0; k < kPollCommandCount; ++k) {
        const AnswerRows rows = RowsOf(kCommands[k].answer);
        if (rows.count == 0 || kCommands[k].shape.fields != rows.fields_taken) return false;
    }
    return true;
}
static_assert(ShapesHoldTheRows(), "each answer's shape is the fields its rows take");

// Record bytes no answer writes; they stay as construction or a cache left them.
struct ByteRange {
    uint8_t offset;
    uint8_t width;
};
inline constexpr ByteRange kReserved[] = {{9, 1}, {15, 32}, {54, 1}};

// Conversions. `text` must be readable at text[len] and hold a 0 there, so
// the C library's number readers stop at the field's end.
uint16_t ConvertInt(const char* text);
uint16_t ConvertScaled(const char* text, double scale);
uint16_t ConvertIntX10(const char* text);

// Whether `text` (len bytes) reads as a number the way the UPS writes one:
// an optional sign, one or more digits, and optionally a dot followed by one
// or more digits ("221.3", "050", "-5"); or the UPS's placeholder for a
// reading it does not have, one or more dashes with at most one dot ("---.-",
// "---"), which the conversions store as 0. ".5" and "5." are not numbers:
// the UPS writes neither, and a cut or damaged field could.
bool HasNumberForm(const char* text, std::size_t len);

// Whether `body`, an answer's bytes after its "(" up to (not including)
// its carriage return, has the shape of an answer to `answer` as the
// plug-in reads it: printable, the byte before the carriage return left
// out, enough fields (and not too many), identity text where RT has it,
// and a number in every field the record stores as one. A last field
// emptied by that left-out byte (a unit whose last field is one character
// long) is taken as a reading the record cannot keep, not as damage.
bool BodyFits(Answer answer, std::string_view body);

// Where the text of an answer to `answer` begins in `bytes` (what came up
// to its carriage return): just after the first "(" from which the rest
// fits (BodyFits). A "(" inside a text field is no start when an earlier
// one gives the answer; line noise before the answer is skipped. npos:
// no "(" gives one.
std::size_t AnswerStart(Answer answer, std::string_view bytes);

// Stores one answer field into the record by its row.
void StoreField(const FieldRow& field_row, const char* text, std::size_t len,
                unsigned char* record);

// The reading a stored value stands for (its unsigned 16-bit value divided by
// the row's scale); 1 for Int, 10 for X10 and IntX10, 100 for X100.
// Inline: the readers of the record use it without the parser's code.
constexpr double ScaleOf(Conv conv) {
    return conv == Conv::X10 || conv == Conv::IntX10 ? 10.0 : conv == Conv::X100 ? 100.0 : 1.0;
}

}  // namespace jx3driver
