// The descriptor item walker: what it makes of each item form (sizes 0, 1,
// 2 and 4, signed and unsigned data, the 0xFE long item) and where it stops
// when an item is cut off.
#include <gtest/gtest.h>

#include <vector>

#include "hid/descriptor_items.h"

namespace {

using hid::DescriptorItem;
using hid::ItemType;
using hid::ItemWalker;
using hid::ItemWalkError;

// Runs ItemWalker over short byte arrays and compares each field it fills in. The caller owns one
// DescriptorItem and hands it to Next again and again; Next returns false both at the end and at a
// fault, and error() tells the two apart. The case tables put a whole 2-byte item in front of the
// bytes under test, so the item of interest starts at offset 2 and is the second one read.
TEST(DescriptorItems, EachFormGivesTypeTagSizeAndData) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    ItemType type;
    uint8_t tag;
    size_t size;
    uint32_t data;
    int32_t signedData;
    bool isLong;
  };
  // The prefix byte holds the tag in its upper four bits, then two bits of type and two of size,
  // where size code 3 means 4 bytes: 0x27 is tag 2, Global, 4 bytes. Signed data is extended from
  // the item's own width, so 0x81 in one byte is 0x81 - 0x100 = -127 and 0xFF80 in two is -128. A
  // long item takes size and tag from its second and third bytes and leaves both data values 0.
  const Case cases[] = {
      {"size 0", {0xC0}, ItemType::Main, 0xC, 0, 0, 0, false},
      {"size 1, negative", {0x15, 0x81}, ItemType::Global, 0x1, 1, 0x81, -127, false},
      {"size 1, positive", {0x25, 0x7F}, ItemType::Global, 0x2, 1, 0x7F, 127, false},
      {"size 2, little-endian", {0x06, 0x80, 0xFF}, ItemType::Global, 0x0, 2, 0xFF80, -128, false},
      {"size 4",
       {0x0B, 0x01, 0x00, 0x0C, 0x00},
       ItemType::Local,
       0x0,
       4,
       0x000C0001,
       0x000C0001,
       false},
      {"size 4, negative",
       {0x27, 0xFF, 0xFF, 0xFF, 0xFF},
       ItemType::Global,
       0x2,
       4,
       0xFFFFFFFF,
       -1,
       false},
      {"reserved type", {0x0D, 0x05}, ItemType::Reserved, 0x0, 1, 5, 5, false},
      {"long item", {0xFE, 0x03, 0x42, 0x01, 0x02, 0x03}, ItemType::Reserved, 0x42, 3, 0, 0, true},
      {"empty long item", {0xFE, 0x00, 0x07}, ItemType::Reserved, 0x07, 0, 0, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = {0x09, 0x01};  // an item before, so the offset is not 0
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    ItemWalker walker(bytes);
    DescriptorItem item;
    ASSERT_TRUE(walker.Next(item));
    // The same object is filled again. The item in front left data 1 in it, so the cases expecting
    // 0 also show that Next clears old values.
    ASSERT_TRUE(walker.Next(item));
    EXPECT_EQ(item.offset, 2u);
    EXPECT_EQ(item.type, c.type);
    EXPECT_EQ(item.tag, c.tag);
    EXPECT_EQ(item.size, c.size);
    EXPECT_EQ(item.data, c.data);
    EXPECT_EQ(item.signedData, c.signedData);
    EXPECT_EQ(item.isLong, c.isLong);
    // The item's bytes include its header, so the long item with 3 data bytes spans 6.
    EXPECT_EQ(std::vector<uint8_t>(item.bytes.begin(), item.bytes.end()), c.bytes);
    EXPECT_FALSE(walker.Next(item));
    EXPECT_EQ(walker.error(), ItemWalkError::None);
  }
}

// Next fills in the item even when it returns false, so a caller can still show where the cut-off
// item starts and how much of it is there.
TEST(DescriptorItems, CutOffItemStopsTheWalkWithWhatIsKnown) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;  // after one whole item of 2 bytes
    ItemWalkError error;
    bool isLong;
    size_t size;  // announced
    size_t left;  // data bytes left after the header
  };
  // A long item's size is known only once its header is whole: FE 04 reports size 0 with one byte
  // left, which is the 04 itself, while FE 04 10 01 reports 4 announced and 1 left.
  const Case cases[] = {
      {"size 1, no data", {0x15}, ItemWalkError::ItemDataCutOff, false, 1, 0},
      {"size 2, one byte", {0x06, 0x80}, ItemWalkError::ItemDataCutOff, false, 2, 1},
      {"size 4, three bytes", {0x07, 0x01, 0x02, 0x03}, ItemWalkError::ItemDataCutOff, false, 4, 3},
      {"long, prefix only", {0xFE}, ItemWalkError::LongItemHeaderCutOff, true, 0, 0},
      {"long, no tag byte", {0xFE, 0x04}, ItemWalkError::LongItemHeaderCutOff, true, 0, 1},
      {"long, data short", {0xFE, 0x04, 0x10, 0x01}, ItemWalkError::LongItemDataCutOff, true, 4, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = {0x09, 0x01};
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    ItemWalker walker(bytes);
    DescriptorItem item;
    ASSERT_TRUE(walker.Next(item));
    EXPECT_FALSE(walker.Next(item));
    EXPECT_EQ(walker.error(), c.error);
    EXPECT_EQ(walker.bytesLeft(), c.left);
    EXPECT_EQ(item.offset, 2u);
    EXPECT_EQ(item.isLong, c.isLong);
    EXPECT_EQ(item.size, c.size);
    EXPECT_EQ(std::vector<uint8_t>(item.bytes.begin(), item.bytes.end()), c.bytes);
    EXPECT_FALSE(walker.Next(item));  // the walk stays stopped
    EXPECT_EQ(walker.error(), c.error);
  }
}

// Running out of input between items is a normal end, and an empty input is the shortest case of
// it.
TEST(DescriptorItems, NoBytesNoItems) {
  ItemWalker walker({});
  DescriptorItem item;
  EXPECT_FALSE(walker.Next(item));
  EXPECT_EQ(walker.error(), ItemWalkError::None);
}

}  // namespace
