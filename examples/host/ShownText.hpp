#pragma once
// Any thread: stateless.

#include <string>
#include <string_view>

namespace ombrelia::example {

// Text from the command line or a playlist as this program prints it. A user name and password
// come before an "@" in a URL, and libcurl and browsers do not always agree where they end
// ("http://u:1234\@host/"), so text with an "@" is shown only by its length.
inline std::string shownText(std::string_view text) {
  if (text.find('@') == std::string_view::npos) return std::string(text);
  // Appended piece by piece: GCC 12 at -O3 takes "(" + std::string for an overlapping copy.
  std::string shown = "(";
  shown += std::to_string(text.size());
  shown += " bytes, not shown: they may hold a password)";
  return shown;
}

}  // namespace ombrelia::example
