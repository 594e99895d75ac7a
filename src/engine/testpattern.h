#pragma once
// Test data of a given size made from a named pattern, the same bytes for
// the window and for halvoric-cli:
//  - counter: byte i is i mod 256;
//  - random:SEED: a splitmix64 stream from SEED, 8 bytes per step, low
//    byte first; the same seed gives the same bytes on every machine;
//  - all-bytes: every byte value once per 256 bytes, in bit-reversed order
//    (00 80 40 C0 20 ...), so neighbouring bytes differ in their high bits
//    too and 0x00, 0xFF, XON and XOFF all occur early;
//  - alternating: 55 AA 55 AA ...;
//  - walking-ones: 01 02 04 08 10 20 40 80, repeated.
// No Qt inside.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace transfer {

enum class PatternKind { Counter, Random, AllBytes, Alternating, WalkingOnes };

struct PatternSetting {
  PatternKind kind = PatternKind::Counter;
  uint64_t seed = 0;       // random only
  bool seedGiven = false;  // random: "random:SEED" rather than plain "random"
};

// Parses "counter", "random", "random:SEED" (decimal or 0x hex, 64 bits),
// "all-bytes", "alternating" or "walking-ones". Empty with *error (what is
// wrong and what is accepted) otherwise.
std::optional<PatternSetting> ParsePattern(std::string_view text, std::string *error);

// The pattern's name as ParsePattern takes it back ("random:42").
std::string PatternName(const PatternSetting &setting);

// `size` bytes of the pattern.
std::string MakeTestPattern(const PatternSetting &setting, size_t size);
// `size` bytes of the pattern's endless stream from byte `offset` on: the
// bytes a transfer sends that goes on where the last one ended.
std::string MakeTestPattern(const PatternSetting &setting, size_t size, uint64_t offset);

}  // namespace transfer
