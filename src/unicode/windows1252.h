// Text in the Windows-1252 code page (the western European "ANSI" code page
// of Windows), which is what a script that is not UTF-8 is most often saved
// in.
#pragma once

#include <string>
#include <string_view>

namespace tarvix::unicode {

// The UTF-8 form of `bytes` read as Windows-1252, one character per byte.
// The five bytes that the code page leaves undefined (0x81, 0x8D, 0x8F, 0x90
// and 0x9D) read as the code point of the same number, as in Latin-1.
std::string windows1252ToUtf8(std::string_view bytes);

// `bytes` read as UTF-8 where they are valid UTF-8, and every byte that does
// not start a valid UTF-8 sequence read as Windows-1252: valid UTF-8 comes
// back unchanged, text in the code page comes back as that text.
std::string utf8OrWindows1252(std::string_view bytes);

}  // namespace tarvix::unicode
