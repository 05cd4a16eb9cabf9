#include "common/json_text.h"

#include <cstring>

namespace jx3common {

void AppendJsonText(std::string& out, std::string_view text) {
    const std::size_t from = out.size();
    out.resize(from + 2 + 6 * text.size());
    out.resize(static_cast<std::size_t>(WriteJsonText(out.data() + from, text) - out.data()));
}

std::string JsonText(std::string_view text) {
    std::string out;
    AppendJsonText(out, text);
    return out;
}

char* WriteJsonText(char* at, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    *at++ = '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            *at++ = '\\';
            *at++ = ch;
        } else if (c < 0x20 || c == 0x7F) {
            std::memcpy(at, "\\u00", 4);
            at[4] = kHex[c >> 4];
            at[5] = kHex[c & 0x0F];
            at += 6;
        } else {
            *at++ = ch;
        }
    }
    *at++ = '"';
    return at;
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
