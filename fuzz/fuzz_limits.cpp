// libFuzzer entry: the card's limits file reader. Whatever the bytes, it
// either applies every entry or none with a message naming the file, and a
// set it accepts has bounds that do not cross.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "card/limits.h"
#include "fuzz_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  card::LimitSet set;
  const card::LimitSet defaults;
  std::string error;
  if (card::ParseLimits(text, "f.json", &set, &error)) {
    FUZZ_CHECK(error.empty());
    for (const card::LimitEntry &s : set.All()) {
      const card::Limit &l = s.limit;
      FUZZ_CHECK(!(l.minimum && l.maximum) || *l.minimum <= *l.maximum);
      FUZZ_CHECK(!(l.marginalMinimum && l.minimum) || *l.minimum <= *l.marginalMinimum);
      FUZZ_CHECK(!(l.marginalMaximum && l.maximum) || *l.marginalMaximum <= *l.maximum);
    }
  } else {
    FUZZ_CHECK(error.starts_with("f.json: "));
    for (const card::LimitEntry &s : set.All()) {
      const card::Limit d = defaults.Of(s.name);
      FUZZ_CHECK(s.limit.minimum == d.minimum && s.limit.maximum == d.maximum &&
                 s.limit.marginalMinimum == d.marginalMinimum &&
                 s.limit.marginalMaximum == d.marginalMaximum);
    }
  }
  return 0;
}
