// libFuzzer entry: any bytes as UTF-8 text, read by the text codec as the
// command line gives it (UTF-8) and as the toolkit gives it (the same
// characters in UTF-16): both forms must be taken or refused alike, with the
// same bytes or the same reason; taken hex bytes written as hex read back
// to themselves; and the ISO 8859-1 bytes are the characters up to U+00FF
// with '?' for every other one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/textcodec.h"
#include "fuzz_fields.h"

namespace {

std::u16string Utf16Of(std::string_view utf8) {
  std::u16string text;
  codec::ForEachCharacter(utf8, [&](char32_t c, std::size_t) {
    if (c >= 0x10000) {
      text += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      text += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      text += static_cast<char16_t>(c);
    }
  });
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view utf8(reinterpret_cast<const char *>(data), size);
  const std::u16string utf16 = Utf16Of(utf8);

  std::string error8, error16;
  const auto hex8 = codec::DecodeHex(utf8, &error8);
  const auto hex16 = codec::DecodeHex(std::u16string_view(utf16), &error16);
  FUZZ_CHECK(hex8 == hex16);
  FUZZ_CHECK(error8 == error16);
  FUZZ_CHECK(hex8.has_value() == error8.empty());
  if (hex8) {
    FUZZ_CHECK(!hex8->empty());
    std::string again;
    FUZZ_CHECK(codec::DecodeHex(codec::EncodeHex(*hex8), &again) == hex8);
  }

  const codec::Latin1Text latin8 = codec::ToLatin1(utf8);
  const codec::Latin1Text latin16 = codec::ToLatin1(std::u16string_view(utf16));
  FUZZ_CHECK(latin8.bytes == latin16.bytes);
  FUZZ_CHECK(latin8.outside == latin16.outside);
  FUZZ_CHECK((latin8.outside == 0) == (latin8.firstOutside == 0));
  std::string expected;
  codec::ForEachCharacter(
      utf8, [&](char32_t c, std::size_t) { expected += c <= 0xFF ? static_cast<char>(c) : '?'; });
  FUZZ_CHECK(latin8.bytes == expected);
  return 0;
}
