// Helpers shared by the fuzz targets of the origin and route rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::fuzz {

// Inputs above this size are ignored: every rule works on short texts.
inline constexpr size_t kMaxInput = 4096;

// Stops the run with `what` when a property does not hold.
inline void require(bool holds, const char* what, std::string_view input) {
  if (holds) return;
  std::fprintf(stderr, "property violated: %s\ninput: %.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

inline std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> lines;
  while (true) {
    const size_t nl = s.find('\n');
    lines.emplace_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    s.remove_prefix(nl + 1);
  }
}

}  // namespace tarvix::fuzz
