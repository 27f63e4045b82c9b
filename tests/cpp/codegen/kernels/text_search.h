// Searches in generated kernel texts, shared by the generator tests: whether a text holds a line
// (or any run of characters), and how often.
#pragma once

#include <string>

namespace wispen::test {

// Whether `part` occurs in `text`.
inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The occurrences of `word` in `text`, overlapping ones included.
inline int count_of(const std::string& text, const std::string& word) {
  int n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace wispen::test
