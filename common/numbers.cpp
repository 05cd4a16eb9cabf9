#include "common/numbers.h"

#include <cstdlib>
#include <sstream>

namespace jx3common {

std::optional<uint64_t> PlainWhole(const std::string& text) {
    // The largest 64-bit value has 20 digits, so anything longer cannot fit.
    if (text.empty() || text.size() > 20 || (text[0] == '0' && text.size() > 1))
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. After
        // 1844674407370955161 a digit 5 still fits and gives the maximum; a digit 6 lowers the
        // bound to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<double> PlainDecimal(const std::string& text) {
    const std::size_t dot = text.find('.');
    // Without a dot, substr takes the whole text. ".5" leaves an empty whole part, which
    // PlainWhole refuses; the whole part must also fit 64 bits.
    if (!PlainWhole(text.substr(0, dot))) return std::nullopt;
    if (dot != std::string::npos) {
        const std::string frac = text.substr(dot + 1);
        if (frac.empty()) return std::nullopt;
        // A second dot is caught here as well, being no digit.
        for (const char c : frac)
            if (c < '0' || c > '9') return std::nullopt;
    }
    return std::strtod(text.c_str(), nullptr);
}

CLI::Validator WholeNumber(uint64_t low, uint64_t high) {
    // The bounds are captured by value because the check runs later, when the command line is
    // parsed.
    return CLI::Validator(
        [low, high](std::string& text) {
            const std::optional<uint64_t> v = PlainWhole(text);
            if (v && *v >= low && *v <= high) return std::string();
            return "\"" + text + "\" is not a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high);
        },
        "", "whole number");
}

namespace {

// 0.1, 86400: the shortest text of the bound.
std::string BoundText(double v) {
    // std::to_string would show 0.01 as "0.010000". The stream keeps six significant digits, so a
    // longer bound would appear rounded.
    std::ostringstream s;
    s << v;
    return s.str();
}

}  // namespace

CLI::Validator DecimalIn(double low, double high, const std::string& what) {
    return CLI::Validator(
        [low, high, what](std::string& text) {
            const std::optional<double> v = PlainDecimal(text);
            if (v && *v >= low && *v <= high) return std::string();
            return "\"" + text + "\" is not " + what + " from " + BoundText(low) + " to " +
                   BoundText(high);
        },
        "", "number");
}

CLI::Validator PositiveDecimal(const std::string& what) {
    return CLI::Validator(
        [what](std::string& text) {
            const std::optional<double> v = PlainDecimal(text);
            if (v && *v > 0.0) return std::string();
            return "\"" + text + "\" is not " + what + " above 0";
        },
        "POSITIVE", "positive number");
}

CLI::Validator Seconds() {
    return DecimalIn(0.01, 86400.0, "a number of seconds");
}

}  // namespace jx3common
