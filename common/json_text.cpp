#include "common/json_text.h"

namespace jx3common {

namespace {

// `c` as JSON writes it inside a string literal; `raw_high` lets bytes
// from 0x80 through (UTF-8 text) rather than escaping them (bytes).
void AppendChar(std::string& out, unsigned char c, bool raw_high) {
    static const char kHex[] = "0123456789abcdef";
    if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && !raw_high)) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    } else {
        out += static_cast<char>(c);
    }
}

}  // namespace

void AppendJsonText(std::string& out, std::string_view text) {
    out += '"';
    for (const char ch : text) AppendChar(out, static_cast<unsigned char>(ch), true);
    out += '"';
}

std::string JsonText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    AppendJsonText(out, text);
    return out;
}

std::string JsonBytes(const unsigned char* bytes, std::size_t len) {
    std::string out(2 + 6 * len, '\0');
    out.resize(static_cast<std::size_t>(WriteJsonBytes(out.data(), bytes, len) - out.data()));
    return out;
}

char* WriteJsonBytes(char* at, const unsigned char* bytes, std::size_t len) {
    static const char kHex[] = "0123456789abcdef";
    *at++ = '"';
    for (std::size_t i = 0; i < len && bytes[i] != 0; ++i) {
        const unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            *at++ = '\\';
            *at++ = static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            *at++ = '\\';
            *at++ = 'u';
            *at++ = '0';
            *at++ = '0';
            *at++ = kHex[c >> 4];
            *at++ = kHex[c & 0x0F];
        } else {
            *at++ = static_cast<char>(c);
        }
    }
    *at++ = '"';
    return at;
}

}  // namespace jx3common
