#pragma once
// The items of a report descriptor, one at a time: each short item with its
// type, tag and data, each long item (prefix 0xFE) with its tag and length.
// The parser and the text for people both walk a descriptor with this, so
// they split it into the same items and stop at the same cut-off item.
#include <cstddef>
#include <cstdint>
#include <span>

namespace hid {

enum class ItemType : uint8_t { Main = 0, Global = 1, Local = 2, Reserved = 3 };

enum class MainTag : uint8_t {
  Input = 0x8,
  Output = 0x9,
  Collection = 0xA,
  Feature = 0xB,
  EndCollection = 0xC,
};

enum class GlobalTag : uint8_t {
  UsagePage = 0x0,
  LogicalMinimum = 0x1,
  LogicalMaximum = 0x2,
  PhysicalMinimum = 0x3,
  PhysicalMaximum = 0x4,
  UnitExponent = 0x5,
  Unit = 0x6,
  ReportSize = 0x7,
  ReportId = 0x8,
  ReportCount = 0x9,
  Push = 0xA,
  Pop = 0xB,
};

enum class LocalTag : uint8_t {
  Usage = 0x0,
  UsageMinimum = 0x1,
  UsageMaximum = 0x2,
  DesignatorIndex = 0x3,
  DesignatorMinimum = 0x4,
  DesignatorMaximum = 0x5,
  StringIndex = 0x7,
  StringMinimum = 0x8,
  StringMaximum = 0x9,
  Delimiter = 0xA,
};

// Why a walk stopped before the end of the bytes.
enum class ItemWalkError : uint8_t {
  None,
  LongItemHeaderCutOff,  // 0xFE without its size and tag bytes
  LongItemDataCutOff,    // fewer data bytes left than the long item announces
  ItemDataCutOff,        // fewer data bytes left than the short item's size
};

struct DescriptorItem {
  size_t offset = 0;  // of the prefix byte
  ItemType type = ItemType::Reserved;
  uint8_t tag = 0;         // 4-bit tag of a short item, the tag byte of a long one
  size_t size = 0;         // data bytes: 0, 1, 2 or 4 (short), as announced (long)
  uint32_t data = 0;       // a short item's data, little-endian, unsigned
  int32_t signedData = 0;  // the same, sign-extended from its size
  bool isLong = false;
  // The item's bytes from its prefix on; for a cut-off item, all that is left.
  std::span<const uint8_t> bytes;

  MainTag mainTag() const { return static_cast<MainTag>(tag); }
  GlobalTag globalTag() const { return static_cast<GlobalTag>(tag); }
  LocalTag localTag() const { return static_cast<LocalTag>(tag); }
};

class ItemWalker {
 public:
  explicit ItemWalker(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // The next item into item. False at the end of the bytes, and at an item
  // that is cut off: then error() says how, and item holds what is known of
  // it (offset, long flag, announced size, the bytes left).
  bool Next(DescriptorItem &item);

  ItemWalkError error() const { return error_; }
  // Data bytes left after the cut-off item's header (prefix, and size and
  // tag bytes for a long item).
  size_t bytesLeft() const { return bytesLeft_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  ItemWalkError error_ = ItemWalkError::None;
  size_t bytesLeft_ = 0;
};

}  // namespace hid
