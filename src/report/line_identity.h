// The identity of a stored report line: its "batchId" and "reporterId".
#pragma once

#include <string>
#include <string_view>

namespace tarvix::report {

// Decodes `line` as exactly one JSON value into the two ids under the
// system's decoding rules: member names match exactly or without regard to
// case, other members are ignored (but must be well-formed), a null or
// absent id gives empty text, and the JSON null gives two empty ids. Returns
// false for anything else (blank, array, number, an id that is no string,
// two values). Safe for concurrent use.
bool decodeLineIdentity(std::string_view line, std::string& batchId, std::string& reporterId);

}  // namespace tarvix::report
