/*
 * Cuts the bytes into items, one per call, and moves pos_ on only once a whole item has been read.
 * The first cut-off item leaves an error that makes later calls return false at once.
 */
#include "hid/descriptor_items.h"

#include <array>

namespace hid {

bool ItemWalker::Next(DescriptorItem &item) {
  if (error_ != ItemWalkError::None || pos_ >= bytes_.size()) return false;
  item = {};
  const size_t start = pos_;
  size_t pos = pos_;
  const uint8_t prefix = bytes_[pos++];
  item.offset = start;
  if (prefix == 0xFE) {  // long item: size byte, tag byte, data
    item.isLong = true;
    item.type = ItemType::Reserved;
    if (bytes_.size() - pos < 2) {
      error_ = ItemWalkError::LongItemHeaderCutOff;
      bytesLeft_ = bytes_.size() - pos;
      item.bytes = bytes_.subspan(start);
      return false;
    }
    item.size = bytes_[pos];
    item.tag = bytes_[pos + 1];
    pos += 2;
    if (bytes_.size() - pos < item.size) {
      error_ = ItemWalkError::LongItemDataCutOff;
      bytesLeft_ = bytes_.size() - pos;
      item.bytes = bytes_.subspan(start);
      return false;
    }
    pos += item.size;
  } else {
    // The prefix's two low bits are an index, not a length: code 3 means four bytes. Prefix 0x26
    // gives size 2, type 1 (Global) and tag 2 (Logical Maximum).
    static constexpr std::array<size_t, 4> kSizes = {0, 1, 2, 4};
    item.size = kSizes[prefix & 3];
    item.type = static_cast<ItemType>((prefix >> 2) & 3);
    item.tag = static_cast<uint8_t>(prefix >> 4);
    if (bytes_.size() - pos < item.size) {
      error_ = ItemWalkError::ItemDataCutOff;
      bytesLeft_ = bytes_.size() - pos;
      item.bytes = bytes_.subspan(start);
      return false;
    }
    for (size_t i = 0; i < item.size; ++i)
      item.data |= static_cast<uint32_t>(bytes_[pos + i]) << (8 * i);
    // Narrowing to the item's own width first is what extends the sign: the one data byte 0xFF
    // gives data 255 but signedData -1.
    item.signedData = item.size == 1   ? static_cast<int8_t>(item.data)
                      : item.size == 2 ? static_cast<int16_t>(item.data)
                                       : static_cast<int32_t>(item.data);
    pos += item.size;
  }
  item.bytes = bytes_.subspan(start, pos - start);
  pos_ = pos;
  return true;
}

}  // namespace hid
