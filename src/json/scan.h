// Byte scanners of the JSON reader and of the report scan: the runs of plain
// string bytes and of white space, and the line feeds that end report lines,
// the loops every line of a report goes through (the C runtime's memchr is a
// byte loop on some platforms); and a validator of whole JSON values built on
// them, for the report scan, which validates every stored line.
//
// Each scanner has a portable implementation and, where the compiler targets
// x86 with SSE2, a vector one; the unqualified name is the one the reader
// uses. All implementations give the same answer for every input, and none
// reads outside `s`. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvix::json::scan {

// The index of the first byte at or after `from` that a string cannot take
// as it is: a quotation mark, a backslash, a control character (below 0x20)
// or a byte above 0x7F. s.size() when there is none.
// REQUIRES: from <= s.size().
size_t findStringSpecial(std::string_view s, size_t from);
size_t findStringSpecialPortable(std::string_view s, size_t from);

// The index of the first byte at or after `from` that is not JSON white
// space (space, tab, line feed, carriage return). s.size() when there is
// none. REQUIRES: from <= s.size().
size_t skipWhiteSpace(std::string_view s, size_t from);
size_t skipWhiteSpacePortable(std::string_view s, size_t from);

// The index of the first line feed at or after `from`; s.size() when there
// is none. REQUIRES: from <= s.size().
size_t findLineFeed(std::string_view s, size_t from);
size_t findLineFeedPortable(std::string_view s, size_t from);

// The index of the first byte at or after `from` that ends a run of a
// string's bytes when the string is only validated: a quotation mark, a
// backslash or a control character (below 0x20). Bytes above 0x7F do not
// end it: no byte of a valid UTF-8 sequence is one of these, and invalid
// UTF-8 in a string is decoded, not refused. s.size() when there is none.
// REQUIRES: from <= s.size().
size_t findStringStop(std::string_view s, size_t from);
size_t findStringStopPortable(std::string_view s, size_t from);

// Whether the vector implementations below exist in this build.
bool haveVector();
// The vector implementations; when haveVector() is false they are the
// portable ones.
size_t findStringSpecialVector(std::string_view s, size_t from);
size_t skipWhiteSpaceVector(std::string_view s, size_t from);
size_t findLineFeedVector(std::string_view s, size_t from);
size_t findStringStopVector(std::string_view s, size_t from);

// Whether this processor runs the 32-byte implementations below; when it
// does not they are the vector ones. The line feed and string stop scans
// use them when it does.
bool haveWide();
size_t findStringStopWide(std::string_view s, size_t from);
size_t findLineFeedWide(std::string_view s, size_t from);

// What skipValue returns for a malformed value.
inline constexpr size_t kMalformed = static_cast<size_t>(-1);

// Validates the one JSON value at `from` (after white space) and returns the
// index just past it, or kMalformed. It accepts exactly what
// json::Reader::skipValue accepts, nesting limit included
// (Reader::kMaxDepth containers that hold something), and ends at the same
// index; it only runs faster. REQUIRES: from <= s.size().
size_t skipValue(std::string_view s, size_t from);

}  // namespace tarvix::json::scan
