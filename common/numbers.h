// The number grammar of every option and settings value the host takes:
// plain decimal, so that 010 is not read as 8, nor -1 as the largest count,
// nor 1e2 as a hundred.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace jx3common {

// Digits without a sign, a leading zero (0 itself aside), a base prefix or
// an exponent; nothing when the text is not one or does not fit.
std::optional<uint64_t> PlainWhole(const std::string& text);
// A plain whole number with an optional fraction of at least one digit
// ("5", "0.25"; not ".5", "5.", "1e2", "nan", "-1").
std::optional<double> PlainDecimal(const std::string& text);

// CLI11 checks on the option's text, before CLI11 converts it.
CLI::Validator WholeNumber(uint64_t low, uint64_t high);
// A plain decimal within [low, high]; `what` names it in the message
// ("a number of seconds").
CLI::Validator DecimalIn(double low, double high, const std::string& what = "a number");
// Seconds from 0.01 to 86400.
CLI::Validator Seconds();
// A plain decimal above 0, with no bound above but the grammar's; its
// description in the help is "POSITIVE", as CLI11's own check has it.
CLI::Validator PositiveDecimal(const std::string& what = "a number");

}  // namespace jx3common
