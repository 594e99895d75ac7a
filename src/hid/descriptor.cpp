/*
 * Parses a HID report descriptor in one pass into capabilities and report lengths for each
 * top-level collection. Global items change a state that lasts, local items gather usages for the
 * next main item, and main items open and close collections or turn both states into fields.
 * Report sizes are summed in bits per collection, type and report ID and become byte lengths only
 * at the end. The first error stops the pass and discards what was collected, leaving an offset
 * and a reason.
 */
#include "hid/descriptor.h"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

#include "hid/descriptor_items.h"

namespace hid {
namespace {

// Bounds that keep a hostile descriptor from costing unbounded memory.
constexpr size_t kMaxPushDepth = 32;
constexpr size_t kMaxCollectionDepth = 64;
// Entries, not usages: a range counts once however wide it is. The count starts again after each
// main item.
constexpr size_t kMaxUsagesPerItem = 4096;
// With the ID byte the longest report is 65535 bytes, the most a uint16_t holds, so the cast in
// Finish cannot wrap.
constexpr uint64_t kMaxReportBytes = 65534;  // the lengths are 16-bit with the ID byte

// Push and Pop save and restore this state whole, the report ID included. An ID of 0 means that no
// Report ID is in force.
struct Globals {
  uint16_t usagePage = 0;
  int32_t logicalMin = 0;
  int32_t logicalMax = 0;
  uint32_t reportSize = 0;
  uint32_t reportCount = 0;
  uint8_t reportId = 0;
};

// One Usage or Usage Minimum..Maximum entry of the local state. A usage
// given in fewer than 4 bytes takes its page from the Usage Page in force
// when the main item comes.
struct UsageEntry {
  bool isRange = false;
  bool hasPage = false;  // page given in the item itself (4-byte form)
  uint16_t page = 0;
  uint16_t min = 0;
  uint16_t max = 0;
};

// Minimum and Maximum may come in either order; whichever comes first waits here for the other.
struct Locals {
  std::vector<UsageEntry> usages;
  std::optional<uint32_t> pendingMin;  // Usage Minimum waiting for its Maximum
  std::optional<uint32_t> pendingMax;
};

// Keeps apart reports that share an ID but differ in type or top-level collection, since each has
// its own length.
struct ReportKey {
  size_t collection;
  int type;
  uint8_t id;
  bool operator<(const ReportKey &o) const {
    return std::tie(collection, type, id) < std::tie(o.collection, o.type, o.id);
  }
};

// Good for one Run, because Finish moves the collections out. The descriptor bytes are not copied
// and must outlive the call.
class Parser {
 public:
  Parser(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  DescriptorParse Run() {
    DescriptorParse out;
    ItemWalker walker({data_, size_});
    DescriptorItem item;
    while (walker.Next(item)) {
      std::string err;
      switch (item.type) {
        case ItemType::Main:
          err = Main(item.mainTag(), item.data);
          break;
        case ItemType::Global:
          err = Global(item.globalTag(), item.data, item.signedData);
          break;
        case ItemType::Local:
          err = Local(item.localTag(), item.data, item.size);
          break;
        case ItemType::Reserved:
          break;  // long items and the reserved item type: ignored
      }
      if (!err.empty()) return Fail(out, item.offset, err);
    }
    // The loop also ends at an item that is cut off, so the walker's error tells that from a
    // proper end.
    switch (walker.error()) {
      case ItemWalkError::None:
        break;
      case ItemWalkError::LongItemHeaderCutOff:
        return Fail(out, item.offset, "long item header cut off");
      case ItemWalkError::LongItemDataCutOff:
        return Fail(out, item.offset, "long item data cut off");
      case ItemWalkError::ItemDataCutOff:
        return Fail(out, item.offset, "item data cut off");
    }
    // No single item is to blame here, so the offset reported is the descriptor's size.
    if (!collectionStack_.empty()) return Fail(out, size_, "collection not closed at the end");
    Finish(out.info);
    out.ok = true;
    return out;
  }

 private:
  static DescriptorParse Fail(DescriptorParse &out, size_t offset, std::string why) {
    out.ok = false;
    out.info = {};
    out.errorOffset = offset;
    out.error = std::move(why);
    // out is a reference, so without the move the return would copy the result.
    return std::move(out);
  }

  std::string Main(MainTag tag, uint32_t value) {
    std::string err;
    switch (tag) {
      case MainTag::Input:
        err = Field(THIDPReportType::Input, value);
        break;
      case MainTag::Output:
        err = Field(THIDPReportType::Output, value);
        break;
      case MainTag::Feature:
        err = Field(THIDPReportType::Feature, value);
        break;
      case MainTag::Collection:
        err = BeginCollection();
        break;
      case MainTag::EndCollection:
        if (collectionStack_.empty()) return "End Collection without a Collection";
        collectionStack_.pop_back();
        break;
      default:
        return "unknown main item";
    }
    // Usages serve one main item only. Left in place, a collection's own usage would be taken by
    // the first field inside it.
    locals_ = {};
    return err;
  }

  // Only an outermost collection gets an entry in the result. Nested ones push the index of the
  // entry already open, so their fields count towards the top-level collection.
  std::string BeginCollection() {
    if (collectionStack_.size() >= kMaxCollectionDepth) return "collections nested too deeply";
    if (collectionStack_.empty()) {
      CollectionCaps top;
      if (!locals_.usages.empty()) {
        // The first usage names the collection; further ones are ignored.
        const UsageEntry &u = locals_.usages.front();
        top.caps.UsagePage = u.hasPage ? u.page : globals_.usagePage;
        top.caps.Usage = u.min;
      } else {
        top.caps.UsagePage = globals_.usagePage;
      }
      collections_.push_back(std::move(top));
    }
    collectionStack_.push_back(collections_.size() - 1);
    return {};
  }

  // Adds the field's bits to its report first and only then decides whether it yields
  // capabilities. Padding, arrays and buttons leave early but still lengthen the report.
  std::string Field(THIDPReportType type, uint32_t flags) {
    if (collectionStack_.empty()) return {};  // a field outside every collection belongs to none
    if (locals_.pendingMin || locals_.pendingMax) {
      // A lone Usage Minimum or Maximum: treated as a single usage.
      const uint32_t u = locals_.pendingMin ? *locals_.pendingMin : *locals_.pendingMax;
      AddUsage(u, false, 0, true);
    }
    const uint64_t bits = static_cast<uint64_t>(globals_.reportSize) * globals_.reportCount;
    const size_t tlc = collectionStack_.front();
    // A report's fields need not be adjacent: when an earlier ID comes back into force, its sum
    // goes on from where it stood.
    uint64_t &total = reportBits_[ReportKey{tlc, static_cast<int>(type), globals_.reportId}];
    total += bits;
    // Rounded up to whole bytes: 9 bits take 2. Checking after every field also keeps the sum far
    // from overflowing.
    if ((total + 7) / 8 > kMaxReportBytes) return "report longer than 65534 bytes";

    CollectionCaps &col = collections_[tlc];
    // Lists each ID once, in order of first appearance; 0 stands for reports without an ID.
    if (type == THIDPReportType::Input &&
        std::find(col.inputReportIds.begin(), col.inputReportIds.end(), globals_.reportId) ==
            col.inputReportIds.end())
      col.inputReportIds.push_back(globals_.reportId);

    const bool isConstant = flags & 0x01;
    const bool isVariable = flags & 0x02;
    // The Windows parser makes buttons of array items and of 1-bit variable
    // fields; every other variable field is a value.
    if (!isVariable || globals_.reportSize <= 1 || globals_.reportCount == 0) return {};
    if (locals_.usages.empty()) return {};  // padding: no capability
    (void)isConstant;

    // One capability per usage entry, each taking one field (a range as many
    // as it has usages); the last entry takes the fields that remain. The
    // Windows parser lists a main item's capabilities last usage first.
    std::vector<THIDPValueCaps> caps;
    // With Report Count 6 and two single usages, the first takes 1 field and the second the other
    // 5. With more usages than fields, the surplus usages get no capability.
    uint32_t remaining = globals_.reportCount;
    for (size_t i = 0; i < locals_.usages.size() && remaining > 0; ++i) {
      const UsageEntry &u = locals_.usages[i];
      THIDPValueCaps c;
      c.UsagePage = u.hasPage ? u.page : globals_.usagePage;
      c.ReportID = globals_.reportId;
      c.IsRange = u.isRange;
      c.Usage = u.min;
      c.UsageMax = u.max;
      c.BitSize = static_cast<uint16_t>(std::min<uint32_t>(globals_.reportSize, 0xFFFF));
      // The range 0x30 to 0x35 takes 6 fields. AddUsage keeps max at or above min, so the
      // subtraction cannot go negative, and 32 bits hold the 65536 of a full range.
      uint32_t take = u.isRange ? static_cast<uint32_t>(u.max - u.min) + 1 : 1;
      if (i + 1 == locals_.usages.size() || take > remaining) take = remaining;
      c.ReportCount = static_cast<uint16_t>(std::min<uint32_t>(take, 0xFFFF));
      remaining -= take;
      caps.push_back(c);
    }
    std::vector<THIDPValueCaps> &dest = type == THIDPReportType::Input    ? col.inputValueCaps
                                        : type == THIDPReportType::Output ? col.outputValueCaps
                                                                          : col.featureValueCaps;
    // Only the order within one main item is reversed: usages A, B and then an item with C are
    // listed as B, A, C.
    dest.insert(dest.end(), caps.rbegin(), caps.rend());
    return {};
  }

  std::string Global(GlobalTag tag, uint32_t value, int32_t svalue) {
    switch (tag) {
      case GlobalTag::UsagePage:
        globals_.usagePage = static_cast<uint16_t>(value);
        break;
      case GlobalTag::LogicalMinimum:
        globals_.logicalMin = svalue;
        break;
      case GlobalTag::LogicalMaximum:
        globals_.logicalMax = svalue;
        break;
      case GlobalTag::PhysicalMinimum:
      case GlobalTag::PhysicalMaximum:
      case GlobalTag::UnitExponent:
      case GlobalTag::Unit:
        break;  // physical range, unit exponent, unit
      case GlobalTag::ReportSize:
        if (value > 0xFFFF) return "Report Size too large";
        globals_.reportSize = value;
        break;
      case GlobalTag::ReportId:
        // 0 is refused because it already stands for "no report ID" in Globals.
        if (value == 0 || value > 0xFF) return "Report ID out of range 1..255";
        globals_.reportId = static_cast<uint8_t>(value);
        // Kept outside Globals so that a Pop back to a state without an ID does not undo it.
        usesReportIds_ = true;
        break;
      case GlobalTag::ReportCount:
        if (value > 0xFFFF) return "Report Count too large";
        globals_.reportCount = value;
        break;
      case GlobalTag::Push:
        if (globalStack_.size() >= kMaxPushDepth) return "Push nested too deeply";
        globalStack_.push_back(globals_);
        break;
      case GlobalTag::Pop:
        if (globalStack_.empty()) return "Pop without Push";
        // Replaces the whole current state; what was set since the matching Push is lost.
        globals_ = globalStack_.back();
        globalStack_.pop_back();
        break;
      default:
        break;  // reserved global tags: ignored
    }
    return {};
  }

  // A 4-byte usage carries its page in the upper 16 bits; a shorter one holds only the usage
  // number.
  std::string Local(LocalTag tag, uint32_t value, size_t len) {
    const bool fullUsage = len == 4;
    switch (tag) {
      case LocalTag::Usage:
        if (!AddUsage(value, false, 0, fullUsage)) return "too many usages";
        break;
      case LocalTag::UsageMinimum:
        if (locals_.pendingMax) {
          if (!AddUsage(value, true, *locals_.pendingMax, fullUsage)) return "too many usages";
          locals_.pendingMax.reset();
        } else {
          // Kept to 16 bits in the short form, so a waiting value above 0xFFFF shows that a page
          // came with it.
          locals_.pendingMin = fullUsage ? value : (value & 0xFFFF);
        }
        break;
      case LocalTag::UsageMaximum:
        if (locals_.pendingMin) {
          // The page may have come with the Minimum alone: a 4-byte 0x00090001 followed by a
          // 1-byte Maximum of 3 gives usages 1 to 3 on page 9.
          if (!AddUsage(*locals_.pendingMin, true, value,
                        fullUsage || *locals_.pendingMin > 0xFFFF))
            return "too many usages";
          // Otherwise Field would take it for a lone Minimum and add it a second time.
          locals_.pendingMin.reset();
        } else {
          locals_.pendingMax = fullUsage ? value : (value & 0xFFFF);
        }
        break;
      default:
        break;  // designators, strings, delimiters: not needed here
    }
    return {};
  }

  // Adds a usage, or the range min..max when isRange.
  bool AddUsage(uint32_t min, bool isRange, uint32_t max, bool hasPage) {
    if (locals_.usages.size() >= kMaxUsagesPerItem) return false;
    UsageEntry u;
    u.isRange = isRange;
    u.hasPage = hasPage;
    // Filled in either way, but read only when hasPage is set.
    u.page = static_cast<uint16_t>(min >> 16);
    u.min = static_cast<uint16_t>(min);
    u.max = isRange ? static_cast<uint16_t>(max) : u.min;
    // A range given backwards is turned round, since Field relies on min not exceeding max.
    if (u.max < u.min) std::swap(u.min, u.max);
    locals_.usages.push_back(u);
    return true;
  }

  // Runs only after a pass without errors. A collection's length for a report type is that of its
  // longest report among all IDs.
  void Finish(DescriptorInfo &info) {
    for (const auto &[key, bits] : reportBits_) {
      // 0 and 1 are the numbers Field stores for Input and Output, so they must stay in step with
      // THIDPReportType.
      uint16_t &len = key.type == 0   ? collections_[key.collection].caps.InputReportByteLength
                      : key.type == 1 ? collections_[key.collection].caps.OutputReportByteLength
                                      : collections_[key.collection].caps.FeatureReportByteLength;
      // The added 1 is the ID byte, counted even when the device uses no report IDs: 12 bits give
      // 1 + 2 = 3 bytes.
      len = std::max<uint16_t>(len, static_cast<uint16_t>(1 + (bits + 7) / 8));
    }
    for (CollectionCaps &c : collections_) {
      c.caps.NumberInputValueCaps = static_cast<uint16_t>(c.inputValueCaps.size());
      c.caps.NumberOutputValueCaps = static_cast<uint16_t>(c.outputValueCaps.size());
      c.caps.NumberFeatureValueCaps = static_cast<uint16_t>(c.featureValueCaps.size());
    }
    info.usesReportIds = usesReportIds_;
    info.collections = std::move(collections_);
  }

  const uint8_t *data_;
  size_t size_;
  Globals globals_;
  // States still saved at the end are no error, unlike collections left open.
  std::vector<Globals> globalStack_;
  Locals locals_;
  std::vector<size_t> collectionStack_;  // index of the top-level collection per level
  std::vector<CollectionCaps> collections_;
  std::map<ReportKey, uint64_t> reportBits_;
  bool usesReportIds_ = false;
};

}  // namespace

// A null pointer is refused only together with a size above 0; null with size 0 is parsed as an
// empty descriptor.
DescriptorParse ParseReportDescriptor(const uint8_t *data, size_t size) {
  if (data == nullptr && size > 0) {
    DescriptorParse r;
    r.error = "no descriptor data";
    return r;
  }
  return Parser(data, size).Run();
}

}  // namespace hid
