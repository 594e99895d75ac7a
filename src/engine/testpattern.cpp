/*
 * Turns pattern text into a PatternSetting and back, and generates a pattern's bytes. Parsing and
 * naming search the same table, so a name written out reads back as the same kind. Each byte
 * depends only on the setting and its absolute position in the stream, so pieces made with
 * consecutive offsets join into the bytes of one long call.
 */
#include "engine/testpattern.h"

#include <charconv>

namespace transfer {
namespace {

struct Named {
  std::string_view name;
  PatternKind kind;
};
constexpr Named kNames[] = {{"counter", PatternKind::Counter},
                            {"random", PatternKind::Random},
                            {"all-bytes", PatternKind::AllBytes},
                            {"alternating", PatternKind::Alternating},
                            {"walking-ones", PatternKind::WalkingOnes}};

// Written by hand, not built from kNames: a new pattern has to be added to both.
constexpr char kAccepted[] = "counter, random, random:SEED, all-bytes, alternating or walking-ones";

// Only the added constant changes the state; the mixing works on a copy. That is what lets
// MakeTestPattern jump ahead with one multiplication.
uint64_t SplitMix64(uint64_t &state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Bit i moves to bit 7 - i, so 1, 2, 3 become 80, 40, C0. The mapping is one-to-one, so 256
// counter values in a row still give every byte value once.
uint8_t BitReversed(uint8_t v) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((v >> i) & 1u) << (7 - i)));
  return r;
}

// On failure *seed may already be changed: "12x" stores 12 before the check for trailing text
// refuses it.
bool ParseSeed(std::string_view text, uint64_t *seed) {
  int base = 10;
  // from_chars takes no "0x" itself. A bare "0x" is left as it is and fails in base 10, stopping
  // at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *seed, base);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<PatternSetting> ParsePattern(std::string_view text, std::string *error) {
  std::string_view name = text;
  // Tells "random" (no seed text, seed stays 0) from "random:" (empty seed text, refused).
  std::optional<std::string_view> seedText;
  if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    name = text.substr(0, colon);
    seedText = text.substr(colon + 1);
  }
  for (const Named &n : kNames) {
    if (n.name != name) continue;
    PatternSetting setting;
    setting.kind = n.kind;
    if (seedText) {
      if (n.kind != PatternKind::Random) {
        if (error) *error = "pattern \"" + std::string(text) + "\": only random takes a seed";
        return std::nullopt;
      }
      if (!ParseSeed(*seedText, &setting.seed)) {
        if (error) {
          *error = "pattern \"" + std::string(text) +
                   "\": the seed must be a number from 0 to 18446744073709551615 (decimal or "
                   "0x hex)";
        }
        return std::nullopt;
      }
      setting.seedGiven = true;
    }
    return setting;
  }
  if (error) *error = "unknown pattern \"" + std::string(text) + "\" (use " + kAccepted + ")";
  return std::nullopt;
}

// Random is always written with its seed, so plain "random" becomes "random:0".
std::string PatternName(const PatternSetting &setting) {
  for (const Named &n : kNames) {
    if (n.kind != setting.kind) continue;
    std::string name(n.name);
    if (setting.kind == PatternKind::Random) {
      name += ':';
      name += std::to_string(setting.seed);
    }
    return name;
  }
  return {};
}

std::string MakeTestPattern(const PatternSetting &setting, size_t size) {
  return MakeTestPattern(setting, size, 0);
}

std::string MakeTestPattern(const PatternSetting &setting, size_t size, uint64_t offset) {
  std::string out(size, '\0');
  switch (setting.kind) {
    case PatternKind::Counter:
      for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((offset + i) & 0xFF);
      break;
    case PatternKind::Random: {
      // The stream's state advances by a constant per 8-byte step, so the
      // step holding byte `offset` is reached at once.
      uint64_t state = setting.seed + (offset / 8) * 0x9E3779B97F4A7C15ull;
      // Offset 11 lies in the second step: the shift by 24 bits drops that step's bytes 0 to 2.
      uint64_t word = SplitMix64(state) >> (8 * (offset % 8));
      for (size_t i = 0; i < size; ++i) {
        // The first word is already drawn, so i = 0 must not draw another when offset is a
        // multiple of 8. From offset 11 the next word comes at i = 5.
        if (i > 0 && (offset + i) % 8 == 0) word = SplitMix64(state);
        out[i] = static_cast<char>(word & 0xFF);
        word >>= 8;
      }
      break;
    }
    case PatternKind::AllBytes:
      for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>(BitReversed(static_cast<uint8_t>((offset + i) & 0xFF)));
      break;
    case PatternKind::Alternating:
      for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((offset + i) % 2 == 0 ? 0x55 : 0xAA);
      break;
    case PatternKind::WalkingOnes:
      for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(1u << ((offset + i) % 8));
      break;
  }
  return out;
}

}  // namespace transfer
