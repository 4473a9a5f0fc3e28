// Name rules of report files, matched exactly and without regard to letter
// case under Unicode simple case folding: the Kelvin sign counts as k and
// the long s as s, and lengths are counted in characters.
//
// All functions are pure and safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvix::report {

// True when `name` can name an active report: 7 to 70 characters, a letter
// or digit, then letters, digits, ".", "_" or "-", ending in ".jsonl"; no
// ".." anywhere; not a device name (con, prn, aux, nul, com1 to com9, lpt1 to
// lpt9) followed by "." or by nothing; not of the form of a rotated report
// name (a base, ".", 8 digits, "T", 15 digits, "Z", ".jsonl").
bool validReportFilename(std::string_view name);

// The name without its final "." and what follows it.
std::string_view reportBase(std::string_view filename);

// When `name` is of the form of a rotated report's name (a non-empty base,
// ".", 8 digits, "T", 15 digits, "Z", ".jsonl", the letters of that suffix in
// any case), its base; otherwise nothing. Whether that base is the one of a
// given report is for the directory to say: it is the report's when the
// file system takes it for the report's base.
std::optional<std::string_view> rotatedBase(std::string_view name);

}  // namespace tarvix::report
