#include "driver/jx3_50m_fields.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace jx3driver {

namespace {
uint16_t Low16(uint64_t v) {
    return static_cast<uint16_t>(v & 0xFFFFu);
}

void PutLe16(unsigned char* at, uint16_t v) {
    at[0] = static_cast<unsigned char>(v & 0xFFu);
    at[1] = static_cast<unsigned char>(v >> 8);
}
}  // namespace

// strtol is what atoi is on this C library, without atoi's undefined
// behaviour for numbers beyond int: it saturates at the range of long.
uint16_t ConvertInt(const char* text) {
    const long v = std::strtol(text, nullptr, 10);
    return Low16(static_cast<uint64_t>(static_cast<int64_t>(v)));
}

// The product is truncated toward zero into 64 bits, so negative readings
// wrap like the integer fields do; values with no 64-bit truncation
// (NaN, infinities, |x| >= 2^63) store 0.
uint16_t ConvertScaled(const char* text, double scale) {
    const double product = std::atof(text) * scale;
    if (!std::isfinite(product)) return 0;
    constexpr double kTwo63 = 9223372036854775808.0;
    if (product >= kTwo63 || product < -kTwo63) return 0;
    return Low16(static_cast<uint64_t>(static_cast<int64_t>(product)));
}

// Multiplied in unsigned 64-bit arithmetic: the low 16 bits are those of the
// exact product, and nothing can overflow.
uint16_t ConvertIntX10(const char* text) {
    const long v = std::strtol(text, nullptr, 10);
    return Low16(static_cast<uint64_t>(static_cast<int64_t>(v)) * 10u);
}

namespace {
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Advances `at` over digits; whether there was at least one.
bool SkipDigits(const char* text, std::size_t len, std::size_t& at) {
    const std::size_t from = at;
    while (at < len && IsDigit(text[at])) ++at;
    return at > from;
}
}  // namespace

// Read as a number first: that is what nearly every field is.
bool HasNumberForm(const char* text, std::size_t len) {
    std::size_t at = 0;
    if (at < len && (text[at] == '+' || text[at] == '-')) ++at;
    if (SkipDigits(text, len, at)) {
        if (at < len && text[at] == '.') {
            ++at;
            if (!SkipDigits(text, len, at)) return false;
        }
        return at == len;
    }
    std::size_t dashes = 0, dots = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (text[i] == '-') {
            ++dashes;
        } else if (text[i] == '.') {
            ++dots;
        } else {
            return false;
        }
    }
    return dashes > 0 && dots <= 1;
}

namespace {
// Whether field k of an answer is stored as text (RT's identity fields).
bool IsTextField(Answer answer, std::size_t k) {
    const AnswerRows rows = RowsOf(answer);
    for (std::size_t i = rows.first; i < rows.first + rows.count; ++i)
        if (kFields[i].index == k) return kFields[i].conv == Conv::Text;
    return false;
}
}  // namespace

bool BodyFits(Answer answer, std::string_view body) {
    if (body.empty()) return false;
    const std::string_view text = body.substr(0, body.size() - 1);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7E) return false;
    }
    // The fields the record reads (the first few), how many there are,
    // and the last one. A "(" begins an answer: only identity text may
    // hold one, so the rest of an answer before it, or another answer glued
    // to it, is no field (the left-out byte included).
    constexpr std::size_t kKept = 32;
    std::string_view fields[kKept];
    std::string_view last;
    std::size_t count = 0;
    for (std::size_t from = 0;;) {
        const std::size_t sp = text.find(' ', from);
        last = text.substr(from, sp == std::string_view::npos ? sp : sp - from);
        if (last.find(kAnswerOpen) != std::string_view::npos && !IsTextField(answer, count))
            return false;
        if (count < kKept) fields[count] = last;
        ++count;
        if (sp == std::string_view::npos) break;
        from = sp + 1;
    }
    if (body.back() == kAnswerOpen && !IsTextField(answer, count - 1)) return false;
    if (!FieldCountFits(answer, count)) return false;
    const std::size_t identity = ShapeOf(answer).identity;
    if (identity > 0) {
        bool any_text = false;
        for (std::size_t k = 0; k < identity && !any_text; ++k)
            any_text = !HasNumberForm(fields[k].data(), fields[k].size());
        if (!any_text) return false;
    }
    // The left-out byte was the last field's only character, unless it
    // was the ")" some firmware closes with.
    const bool last_cut = body.back() != ')' && last.empty();
    const AnswerRows rows = RowsOf(answer);
    static_assert(RowsOf(Answer::Q6).fields_taken <= kKept, "the fields read are kept");
    for (std::size_t i = rows.first; i < rows.first + rows.count; ++i) {
        const FieldRow& row = kFields[i];
        if (!IsNumber(row.conv)) continue;
        const std::string_view f = fields[row.index];
        if (HasNumberForm(f.data(), f.size())) continue;
        if (last_cut && row.index + 1u == count) continue;
        return false;
    }
    return true;
}

std::size_t AnswerStart(Answer answer, std::string_view bytes) {
    for (std::size_t open = bytes.find(kAnswerOpen); open != std::string_view::npos;
         open = bytes.find(kAnswerOpen, open + 1))
        if (BodyFits(answer, bytes.substr(open + 1))) return open + 1;
    return std::string_view::npos;
}

void StoreField(const FieldRow& field_row, const char* text, std::size_t len,
                unsigned char* record) {
    unsigned char* at = record + field_row.offset;
    switch (field_row.conv) {
        case Conv::Text: {
            const std::size_t n = len < field_row.width ? len : field_row.width;
            std::memcpy(at, text, n);
            std::memset(at + n, 0, field_row.width - n);
            break;
        }
        case Conv::Char:
            at[0] =
                field_row.char_pos < len ? static_cast<unsigned char>(text[field_row.char_pos]) : 0;
            break;
        case Conv::Int:
            PutLe16(at, ConvertInt(text));
            break;
        case Conv::X10:
            PutLe16(at, ConvertScaled(text, 10.0));
            break;
        case Conv::X100:
            PutLe16(at, ConvertScaled(text, 100.0));
            break;
        case Conv::IntX10:
            PutLe16(at, ConvertIntX10(text));
            break;
    }
}

}  // namespace jx3driver
