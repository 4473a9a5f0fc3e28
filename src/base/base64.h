// Base64 text of bytes: the standard alphabet of RFC 4648, padded with "=",
// without line breaks.
#pragma once

#include <string>
#include <string_view>

namespace tarvix {

std::string base64Encode(std::string_view bytes);

// The bytes of base64 text in the form base64Encode writes: the standard
// alphabet, a length that is a multiple of 4, "=" only as the last one or
// two characters, and zero bits where padding leaves some unused. Anything
// else (a line break, the URL-safe alphabet, text after "=") is refused
// with false; `out` is then unspecified.
bool base64Decode(std::string_view text, std::string& out);

}  // namespace tarvix
