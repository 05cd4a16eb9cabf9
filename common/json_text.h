// JSON string literals, the one escaping every JSON writer of the host uses
// (the record and alarm lines, MQTT, the web page's API). Written by hand so
// that the writers keep their keys in order (JsonCpp's writers sort them).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace jx3common {

// A JSON string literal of UTF-8 text, whole: quotes, backslashes, control
// characters and DEL escaped (a NUL is written \u0000); bytes from 0x80 pass.
std::string JsonText(std::string_view text);
// The same literal appended to `out` (a document built in one string).
void AppendJsonText(std::string& out, std::string_view text);
// The same literal written at `at`, which has room for 2 + 6 * text.size()
// chars; gives the end of what it wrote.
char* WriteJsonText(char* at, std::string_view text);
// A JSON string literal of raw bytes, cut at the first zero byte; bytes that
// are not printable ASCII are written as \u00XX.
std::string JsonBytes(const unsigned char* bytes, std::size_t len);
// The same literal written at `at`, which has room for 2 + 6 * len chars;
// gives the end of what it wrote.
char* WriteJsonBytes(char* at, const unsigned char* bytes, std::size_t len);

}  // namespace jx3common
