/*
 * Builds the readable text of a descriptor in three independent passes over the same bytes: the
 * item lines, the parser's summary and the hex rows. For the item lines an ItemWalker splits the
 * bytes, DecodeShortItem words each short item, and ItemLine lays out the columns. Only the usage
 * page, its Push/Pop stack and the collection depth carry over from one item to the next. The name
 * tables serve both the item lines and the summary, through UsagePageName and UsageName.
 */
#include "hid/descriptor_text.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "hid/descriptor.h"
#include "hid/descriptor_items.h"

namespace hid {
namespace {

struct NamedValue {
  uint16_t value;
  std::string_view name;
};

// Find goes through these tables from the front, so their order does not matter for the result,
// but an entry needs a non-empty name: an empty one reads as "not found".
constexpr NamedValue kPages[] = {
    {0x01, "Generic Desktop"},
    {0x02, "Simulation Controls"},
    {0x03, "VR Controls"},
    {0x04, "Sport Controls"},
    {0x05, "Game Controls"},
    {0x06, "Generic Device Controls"},
    {0x07, "Keyboard/Keypad"},
    {0x08, "LED"},
    {0x09, "Button"},
    {0x0A, "Ordinal"},
    {0x0B, "Telephony Device"},
    {0x0C, "Consumer"},
    {0x0D, "Digitizers"},
    {0x0E, "Haptics"},
    {0x0F, "Physical Input Device"},
    {0x10, "Unicode"},
    {0x12, "Eye and Head Trackers"},
    {0x14, "Auxiliary Display"},
    {0x20, "Sensors"},
    {0x40, "Medical Instrument"},
    {0x41, "Braille Display"},
    {0x59, "Lighting and Illumination"},
    {0x80, "Monitor"},
    {0x81, "Monitor Enumerated"},
    {0x82, "VESA Virtual Controls"},
    {0x84, "Power"},
    {0x85, "Battery System"},
    {0x8C, "Barcode Scanner"},
    {0x8D, "Scales"},
    {0x8E, "Magnetic Stripe Reader"},
    {0x90, "Camera Control"},
    {0x91, "Arcade"},
    {0x92, "Gaming Device"},
    {0xF1D0, "FIDO Alliance"},
};

// A usage that is not listed still gets a line, as its number: 0x49 on this page prints as
// "0x0049".
constexpr NamedValue kGenericDesktop[] = {
    {0x01, "Pointer"},
    {0x02, "Mouse"},
    {0x04, "Joystick"},
    {0x05, "Game Pad"},
    {0x06, "Keyboard"},
    {0x07, "Keypad"},
    {0x08, "Multi-axis Controller"},
    {0x09, "Tablet PC System Controls"},
    {0x0E, "System Multi-Axis Controller"},
    {0x30, "X"},
    {0x31, "Y"},
    {0x32, "Z"},
    {0x33, "Rx"},
    {0x34, "Ry"},
    {0x35, "Rz"},
    {0x36, "Slider"},
    {0x37, "Dial"},
    {0x38, "Wheel"},
    {0x39, "Hat Switch"},
    {0x3A, "Counted Buffer"},
    {0x3B, "Byte Count"},
    {0x3C, "Motion Wakeup"},
    {0x3D, "Start"},
    {0x3E, "Select"},
    {0x40, "Vx"},
    {0x41, "Vy"},
    {0x42, "Vz"},
    {0x43, "Vbrx"},
    {0x44, "Vbry"},
    {0x45, "Vbrz"},
    {0x46, "Vno"},
    {0x47, "Feature Notification"},
    {0x48, "Resolution Multiplier"},
    {0x80, "System Control"},
    {0x81, "System Power Down"},
    {0x82, "System Sleep"},
    {0x83, "System Wake Up"},
    {0x84, "System Context Menu"},
    {0x85, "System Main Menu"},
    {0x86, "System App Menu"},
    {0x87, "System Menu Help"},
    {0x88, "System Menu Exit"},
    {0x89, "System Menu Select"},
    {0x8A, "System Menu Right"},
    {0x8B, "System Menu Left"},
    {0x8C, "System Menu Up"},
    {0x8D, "System Menu Down"},
    {0x90, "D-pad Up"},
    {0x91, "D-pad Down"},
    {0x92, "D-pad Right"},
    {0x93, "D-pad Left"},
    {0xA8, "System Display Toggle"},
    {0xC6, "Wireless Radio Controls"},
    {0xC7, "Wireless Radio LED"},
    {0xC8, "Wireless Radio Slider Switch"},
};

constexpr NamedValue kLed[] = {
    {0x01, "Num Lock"}, {0x02, "Caps Lock"}, {0x03, "Scroll Lock"},
    {0x04, "Compose"},  {0x05, "Kana"},      {0x4B, "Generic Indicator"},
};

// Only the modifier keys have names here. Other keys print as numbers, so usage 0x04 gives
// "0x0004".
constexpr NamedValue kKeyboard[] = {
    {0xE0, "Left Control"},  {0xE1, "Left Shift"},  {0xE2, "Left Alt"},  {0xE3, "Left GUI"},
    {0xE4, "Right Control"}, {0xE5, "Right Shift"}, {0xE6, "Right Alt"}, {0xE7, "Right GUI"},
};

constexpr NamedValue kConsumer[] = {
    {0x01, "Consumer Control"},
    {0x02, "Numeric Key Pad"},
    {0x03, "Programmable Buttons"},
    {0x04, "Microphone"},
    {0x05, "Headphone"},
    {0x06, "Graphic Equalizer"},
    {0x30, "Power"},
    {0x40, "Menu"},
    {0x6F, "Display Brightness Increment"},
    {0x70, "Display Brightness Decrement"},
    {0xB0, "Play"},
    {0xB1, "Pause"},
    {0xB2, "Record"},
    {0xB3, "Fast Forward"},
    {0xB4, "Rewind"},
    {0xB5, "Scan Next Track"},
    {0xB6, "Scan Previous Track"},
    {0xB7, "Stop"},
    {0xB8, "Eject"},
    {0xCD, "Play/Pause"},
    {0xE0, "Volume"},
    {0xE2, "Mute"},
    {0xE3, "Bass"},
    {0xE4, "Treble"},
    {0xE9, "Volume Increment"},
    {0xEA, "Volume Decrement"},
    {0x183, "AL Consumer Control Configuration"},
    {0x18A, "AL Email Reader"},
    {0x192, "AL Calculator"},
    {0x194, "AL Local Machine Browser"},
    {0x221, "AC Search"},
    {0x223, "AC Home"},
    {0x224, "AC Back"},
    {0x225, "AC Forward"},
    {0x226, "AC Stop"},
    {0x227, "AC Refresh"},
    {0x22A, "AC Bookmarks"},
    {0x238, "AC Pan"},
};

constexpr NamedValue kTelephony[] = {
    {0x01, "Phone"},      {0x05, "Headset"},        {0x20, "Hook Switch"},
    {0x2F, "Phone Mute"}, {0x97, "Line Busy Tone"},
};

// Four digits are the minimum, not the maximum: 9 gives "0x0009", while 0x10001 gives "0x10001".
// The longest result, ten characters, fits the buffer with its terminator.
std::string Hex4(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(v));
  return buf;
}

// Returns the first match, or an empty view that callers take as "no name" and replace with a
// number. The view points into the constant tables, so it stays valid.
std::string_view Find(std::span<const NamedValue> table, uint16_t value) {
  for (const NamedValue &n : table) {
    if (n.value == value) return n.name;
  }
  return {};
}

std::string CollectionKind(uint32_t value) {
  static constexpr std::string_view kKinds[] = {"Physical",      "Application", "Logical",
                                                "Report",        "Named Array", "Usage Switch",
                                                "Usage Modifier"};
  // Values 0 to 6 index the table, 0x80 to 0xFF are the vendor range, and the rest is reserved.
  // The whole 32-bit value is compared, so 0x101 gives "Reserved 0x0101" and is not taken for
  // Application.
  if (value < std::size(kKinds)) return std::string(kKinds[value]);
  if (value >= 0x80 && value <= 0xFF) return "Vendor-defined " + Hex4(value);
  return "Reserved " + Hex4(value);
}

// Input/Output/Feature flags, in the short words of the HID tools.
std::string MainFlags(uint32_t v, bool isInput) {
  // The three lowest bits choose between two words and so print something in either state; the
  // higher bits print only when set. 0x02 gives "Data,Var,Abs" and 0x06 gives "Data,Var,Rel".
  std::string out = (v & 0x01) ? "Const" : "Data";
  out += (v & 0x02) ? ",Var" : ",Arr";
  out += (v & 0x04) ? ",Rel" : ",Abs";
  if (v & 0x08) out += ",Wrap";
  if (v & 0x10) out += ",NonLin";
  if (v & 0x20) out += ",NoPref";
  if (v & 0x40) out += ",Null";
  // The volatile bit has a meaning only for Output and Feature items; for Input it is reserved, so
  // it is left out there.
  if ((v & 0x80) && !isInput) out += ",Vol";
  if (v & 0x100) out += ",Buf";
  return out;
}

// Names only the measuring system, which is the lowest nibble. The exponents in the higher nibbles
// stay visible through the hex number: 0x11 gives "0x0011, SI Linear". Systems 5 to 14 have no
// name and give the number alone.
std::string UnitText(uint32_t v) {
  if (v == 0) return "None";
  static constexpr std::string_view kSystems[] = {"None", "SI Linear", "SI Rotation",
                                                  "English Linear", "English Rotation"};
  const uint32_t system = v & 0xF;
  std::string out = Hex4(v);
  if (system < std::size(kSystems))
    out += ", " + std::string(kSystems[system]);
  else if (system == 0xF)
    out += ", vendor-defined";
  return out;
}

// Reads the low four bits as a two's complement number from -8 to 7, the form of a unit exponent:
// 0xE gives 14 - 16 = -2, and 0x5 stays 5. Higher bits are ignored, so the data byte 0xFD gives
// -3.
int Nibble(uint32_t v) {
  return (v & 0x8) ? static_cast<int>(v & 0xF) - 16 : static_cast<int>(v & 0xF);
}

// The usage of a local item in the page of the moment, or with its own page
// in the 4-byte form.
std::string UsageText(uint32_t value, size_t len, uint16_t page) {
  // A 4-byte usage carries its page in the upper half and does not touch the current page:
  // 0x00010030 splits into page 0x0001 and usage 0x0030 and gives "Generic Desktop: X". With a
  // shorter item, the value 0x30 is looked up on the page passed in.
  if (len == 4) {
    const uint16_t ownPage = static_cast<uint16_t>(value >> 16);
    return UsagePageName(ownPage) + ": " + UsageName(ownPage, static_cast<uint16_t>(value));
  }
  return UsageName(page, static_cast<uint16_t>(value));
}

// The decoder reports the nesting step instead of applying it, so the depth is changed in one
// place, DescribeItems.
struct Item {
  std::string text;
  int indentChange = 0;  // +1 after a Collection, -1 before an End Collection
};

// What the wording of a later item can depend on. The other global items are printed from their
// own data alone, so they need no place here, and Push and Pop have only the page to save.
struct DecodeState {
  uint16_t usagePage = 0;
  std::vector<uint16_t> pageStack;
};

// Words one short item. Usage Page, Push and Pop also change the state, so items must come in
// descriptor order, each exactly once. Long items must not come here, since their tag is a whole
// byte with a different meaning.
Item DecodeShortItem(const DescriptorItem &item, DecodeState &state) {
  const uint32_t value = item.data;
  const size_t len = item.size;
  const int tag = item.tag;
  // Both readings of the data are prepared because the item decides which one is right: the byte
  // 0xFF is -1 as a Logical Maximum but 255 as a Report Count.
  const std::string number = std::to_string(item.signedData);
  const std::string unsignedNumber = std::to_string(value);
  switch (item.type) {
    case ItemType::Main:
      switch (item.mainTag()) {
        case MainTag::Input:
          return {"Input (" + MainFlags(value, true) + ")"};
        case MainTag::Output:
          return {"Output (" + MainFlags(value, false) + ")"};
        case MainTag::Feature:
          return {"Feature (" + MainFlags(value, false) + ")"};
        case MainTag::Collection:
          return {"Collection (" + CollectionKind(value) + ")", +1};
        case MainTag::EndCollection:
          return {"End Collection", -1};
        default:
          return {"Main item with unknown tag " + Hex4(static_cast<uint32_t>(tag))};
      }
    case ItemType::Global:
      switch (item.globalTag()) {
        case GlobalTag::UsagePage:
          // Stored before the text is made, and in force for the following short-form usages until
          // another Usage Page or a Pop replaces it. Only the low 16 bits count.
          state.usagePage = static_cast<uint16_t>(value);
          return {"Usage Page (" + UsagePageName(state.usagePage) + ")"};
        case GlobalTag::LogicalMinimum:
          return {"Logical Minimum (" + number + ")"};
        case GlobalTag::LogicalMaximum:
          return {"Logical Maximum (" + number + ")"};
        case GlobalTag::PhysicalMinimum:
          return {"Physical Minimum (" + number + ")"};
        case GlobalTag::PhysicalMaximum:
          return {"Physical Maximum (" + number + ")"};
        case GlobalTag::UnitExponent:
          return {"Unit Exponent (" + std::to_string(Nibble(value)) + ")"};
        case GlobalTag::Unit:
          return {"Unit (" + UnitText(value) + ")"};
        case GlobalTag::ReportSize:
          return {"Report Size (" + unsignedNumber + ")"};
        case GlobalTag::ReportId:
          return {"Report ID (" + unsignedNumber + ")"};
        case GlobalTag::ReportCount:
          return {"Report Count (" + unsignedNumber + ")"};
        case GlobalTag::Push:
          // The limit bounds the memory that a long run of Push items can take. Beyond 64 saved
          // pages the item is still printed, but nothing is saved.
          if (state.pageStack.size() < 64) state.pageStack.push_back(state.usagePage);
          return {"Push"};
        case GlobalTag::Pop:
          // A Pop without a saved page leaves the current page as it is; calling back() on the
          // empty vector would be undefined.
          if (!state.pageStack.empty()) {
            state.usagePage = state.pageStack.back();
            state.pageStack.pop_back();
          }
          return {"Pop"};
        default:
          return {"Global item with reserved tag " + Hex4(static_cast<uint32_t>(tag))};
      }
    case ItemType::Local:
      switch (item.localTag()) {
        case LocalTag::Usage:
          return {"Usage (" + UsageText(value, len, state.usagePage) + ")"};
        case LocalTag::UsageMinimum:
          return {"Usage Minimum (" + UsageText(value, len, state.usagePage) + ")"};
        case LocalTag::UsageMaximum:
          return {"Usage Maximum (" + UsageText(value, len, state.usagePage) + ")"};
        case LocalTag::DesignatorIndex:
          return {"Designator Index (" + unsignedNumber + ")"};
        case LocalTag::DesignatorMinimum:
          return {"Designator Minimum (" + unsignedNumber + ")"};
        case LocalTag::DesignatorMaximum:
          return {"Designator Maximum (" + unsignedNumber + ")"};
        case LocalTag::StringIndex:
          return {"String Index (" + unsignedNumber + ")"};
        case LocalTag::StringMinimum:
          return {"String Minimum (" + unsignedNumber + ")"};
        case LocalTag::StringMaximum:
          return {"String Maximum (" + unsignedNumber + ")"};
        case LocalTag::Delimiter:
          return {value == 1   ? "Delimiter (Open)"
                  : value == 0 ? "Delimiter (Close)"
                               : "Delimiter (" + unsignedNumber + ")"};
        default:
          return {"Local item with reserved tag " + Hex4(static_cast<uint32_t>(tag))};
      }
    // Type bits 3 in a short item. Prefix 0xFC, for example, has size 0, type 3 and tag 15 and
    // ends up at the return below, whereas 0xFE was already split off as a long item by the
    // walker.
    case ItemType::Reserved:
      break;
  }
  return {"Reserved item type, tag " + Hex4(static_cast<uint32_t>(tag))};
}

// Two uppercase digits per byte with single blanks between them and none at the ends, so n bytes
// take 3n - 1 characters. Empty input gives an empty string.
std::string ByteList(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Hexadecimal with at least four digits: offset 18 gives "0012". The buffer has room for the 16
// digits of a 64-bit offset.
std::string Offset(size_t offset) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04zX", offset);
  return buf;
}

// One item line: offset, bytes (padded to 5 bytes' width), indented text.
std::string ItemLine(size_t offset, std::span<const uint8_t> bytes, int depth,
                     const std::string &text) {
  // Five bytes hold the longest short item, a prefix and four data bytes, so only a long item can
  // be shortened and get the two dots.
  std::string shown = ByteList(bytes.first(std::min<size_t>(bytes.size(), 5)));
  if (bytes.size() > 5) shown += " ..";
  std::string line = "  " + Offset(offset) + "  " + shown;
  // Keeps the text under the "Item" heading. Five bytes behind a four-digit offset end at 22
  // characters and are filled up to 25. A longer left part pushes the text to the right, but two
  // blanks always remain.
  line.resize(std::max(line.size() + 2, size_t{25}), ' ');
  // The depth is held at zero or more before the cast, because a negative number would become a
  // huge string length.
  line += std::string(2 * static_cast<size_t>(std::max(depth, 0)), ' ') + text + "\n";
  return line;
}

// A range names both ends: usages 0x30 to 0x31 on page 0x01 with report ID 1 and two fields of 8
// bits give "Generic Desktop: X to Y, report ID 1, 8 bits x 2".
std::string CapsLine(const THIDPValueCaps &c) {
  std::string usage = UsageName(c.UsagePage, c.Usage);
  if (c.IsRange) usage += " to " + UsageName(c.UsagePage, c.UsageMax);
  return UsagePageName(c.UsagePage) + ": " + usage + ", report ID " + std::to_string(c.ReportID) +
         ", " + std::to_string(c.BitSize) + " bits x " + std::to_string(c.ReportCount);
}

// The heading with its count is written for an empty list too, so "0" shows that there are none of
// this kind. Entries are numbered from 1.
void AppendCaps(std::string &out, const char *kind, const std::vector<THIDPValueCaps> &caps) {
  out += "    " + std::string(kind) + " value capabilities: " + std::to_string(caps.size()) + "\n";
  for (size_t i = 0; i < caps.size(); ++i) {
    out += "      " + std::to_string(i + 1) + ". " + CapsLine(caps[i]) + "\n";
  }
}

}  // namespace

std::string UsagePageName(uint16_t page) {
  // The table comes first, then the vendor range from 0xFF00 up, and last the bare number.
  if (const std::string_view name = Find(kPages, page); !name.empty()) return std::string(name);
  if (page >= 0xFF00) return "Vendor-defined " + Hex4(page);
  return Hex4(page);
}

std::string UsageName(uint16_t page, uint16_t usage) {
  std::string_view name;
  switch (page) {
    case 0x01:
      name = Find(kGenericDesktop, usage);
      break;
    case 0x07:
      name = Find(kKeyboard, usage);
      break;
    case 0x08:
      name = Find(kLed, usage);
      break;
    case 0x09:
      // Button and ordinal usages are numbers by nature, so their text is computed without a
      // table.
      return usage == 0 ? "No Button" : "Button " + std::to_string(usage);
    case 0x0A:
      return "Instance " + std::to_string(usage);
    case 0x0B:
      name = Find(kTelephony, usage);
      break;
    case 0x0C:
      name = Find(kConsumer, usage);
      break;
    default:
      break;
  }
  // An unlisted usage and a page without a table both arrive here with an empty name and get the
  // number.
  return name.empty() ? Hex4(usage) : std::string(name);
}

std::string DescribeItems(std::span<const uint8_t> bytes) {
  std::string out;
  DecodeState state;
  int depth = 0;
  ItemWalker walker(bytes);
  DescriptorItem item;
  while (walker.Next(item)) {
    // A long item takes the current indentation but bypasses the decoder, so it changes neither
    // the usage page nor the depth.
    if (item.isLong) {
      out += ItemLine(
          item.offset, item.bytes, depth,
          "Long item (tag " + Hex4(item.tag) + ", " + std::to_string(item.size) + " bytes)");
      continue;
    }
    const Item decoded = DecodeShortItem(item, state);
    // The depth falls before an End Collection is printed and rises after a Collection is, so both
    // lines of a pair stand at the same indentation with their contents one step further in. A
    // surplus End Collection stays at depth 0.
    if (decoded.indentChange < 0 && depth > 0) --depth;
    out += ItemLine(item.offset, item.bytes, depth, decoded.text);
    if (decoded.indentChange > 0) ++depth;
  }
  // After a cut-off, item holds what the failed call could fill in; after a normal end it still
  // holds the last item, and this text is not used. The closing bracket matches the one opened in
  // the cases below. The bytes 26 FF give "2 data bytes announced, 1 left)".
  const std::string announced = std::to_string(item.size) + " data bytes announced, " +
                                std::to_string(walker.bytesLeft()) + " left)";
  switch (walker.error()) {
    case ItemWalkError::None:
      break;
    // Without its header a long item has announced no size, so the counts are left out here.
    case ItemWalkError::LongItemHeaderCutOff:
      out += ItemLine(item.offset, item.bytes, depth, "(long item header cut off)");
      break;
    case ItemWalkError::LongItemDataCutOff:
      out += ItemLine(item.offset, item.bytes, depth, "(long item cut off: " + announced);
      break;
    case ItemWalkError::ItemDataCutOff:
      out += ItemLine(item.offset, item.bytes, depth, "(item cut off: " + announced);
      break;
  }
  return out;
}

std::string HexRows(std::span<const uint8_t> bytes) {
  std::string out;
  // The last row may be shorter: 20 bytes give row 0000 with 16 bytes and row 0010 with 4. The min
  // keeps subspan within the bytes, and empty input gives no rows.
  for (size_t row = 0; row < bytes.size(); row += 16) {
    out += "  " + Offset(row) + "  " +
           ByteList(bytes.subspan(row, std::min<size_t>(16, bytes.size() - row))) + "\n";
  }
  return out;
}

std::string DescribeReportDescriptor(std::span<const uint8_t> bytes) {
  std::string out = "Report descriptor, " + std::to_string(bytes.size()) + " bytes\n";
  out += "  Offset Bytes           Item\n";
  out += DescribeItems(bytes);

  // A separate pass with its own result: the item lines are already in the text, so they remain
  // even when the parser rejects the descriptor.
  const DescriptorParse parse = ParseReportDescriptor(bytes.data(), bytes.size());
  out += "\n";
  if (!parse.ok) {
    out += "Malformed at byte offset " + std::to_string(parse.errorOffset) + " (" +
           Offset(parse.errorOffset) + "): " + parse.error + "\n";
  } else {
    const auto &collections = parse.info.collections;
    out += "Top-level collections: " + std::to_string(collections.size()) +
           (parse.info.usesReportIds ? " (reports carry a report ID)\n"
                                     : " (no report IDs; 0 is put in front)\n");
    for (size_t i = 0; i < collections.size(); ++i) {
      const CollectionCaps &c = collections[i];
      out += "  " + std::to_string(i + 1) + ". " + UsagePageName(c.caps.UsagePage) + ": " +
             UsageName(c.caps.UsagePage, c.caps.Usage) + " (usage page " + Hex4(c.caps.UsagePage) +
             ", usage " + Hex4(c.caps.Usage) + ")\n";
      out += "    Report lengths with the report ID byte: input " +
             std::to_string(c.caps.InputReportByteLength) + ", output " +
             std::to_string(c.caps.OutputReportByteLength) + ", feature " +
             std::to_string(c.caps.FeatureReportByteLength) + "\n";
      AppendCaps(out, "Feature", c.featureValueCaps);
      AppendCaps(out, "Input", c.inputValueCaps);
      AppendCaps(out, "Output", c.outputValueCaps);
    }
  }
  // Added after a failed parse as well, so the bytes can still be looked up by the reported
  // offset.
  out += "\nRaw bytes\n" + HexRows(bytes);
  return out;
}

}  // namespace hid
