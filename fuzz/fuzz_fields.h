#pragma once
// Splits a fuzz input into byte-string fields, the way libFuzzer's
// FuzzedDataProvider reads its strings: a field ends at a backslash
// followed by any byte but a backslash (both are consumed); "\\" stands for
// one backslash. The seed files stay readable text this way, and a mutation
// rarely moves every field at once. fuzz/make-corpus writes the same form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

inline std::vector<std::string> SplitFields(const uint8_t *data, size_t size,
                                            size_t maxFields = 64) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\\' && i + 1 < size) {
      ++i;
      if (data[i] != '\\') {
        if (fields.size() == maxFields) break;
        fields.emplace_back();
        continue;
      }
    }
    fields.back().push_back(c);
  }
  return fields;
}

// The field at `index`, or an empty one past the end.
inline const std::string &Field(const std::vector<std::string> &fields, size_t index) {
  static const std::string kEmpty;
  return index < fields.size() ? fields[index] : kEmpty;
}

// A property that must hold; a failure aborts, which libFuzzer reports as a
// crash with the input that caused it.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

}  // namespace fuzz
