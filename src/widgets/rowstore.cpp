#include "widgets/rowstore.h"

#include <algorithm>
#include <cstring>

namespace widgets {
namespace {

constexpr size_t kBytesPerRow = 8;
constexpr size_t kCharsColumn = 25;  // where the characters of a dump row begin
constexpr char kHexDigits[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A row in the dump layout as its bytes followed by the mask of the
// characters shown as '.' (bit i for byte i); 0 when the row is laid out
// otherwise. `out` takes up to 9 bytes.
size_t EncodeDumpRow(std::string_view text, char *out) {
  if (text.size() <= kCharsColumn || text.size() > kCharsColumn + kBytesPerRow) return 0;
  const size_t r = text.size() - kCharsColumn;
  unsigned mask = 0;
  for (size_t i = 0; i < r; ++i) {
    const int high = HexValue(text[3 * i]);
    const int low = HexValue(text[3 * i + 1]);
    if (high < 0 || low < 0 || text[3 * i + 2] != ' ') return 0;
    const char byte = static_cast<char>(high << 4 | low);
    const char shown = text[kCharsColumn + i];
    if (shown != byte) {
      if (shown != '.') return 0;
      mask |= 1u << i;
    }
    out[i] = byte;
  }
  for (size_t i = 3 * r; i < kCharsColumn; ++i) {
    if (text[i] != ' ') return 0;
  }
  out[r] = static_cast<char>(mask);
  return r + 1;
}

// Lays the row out again from its stored bytes and mask.
std::string_view DecodeDumpRow(std::string_view stored, RowStore::RowBuffer &buffer) {
  const size_t r = stored.size() - 1;
  const auto mask = static_cast<unsigned char>(stored[r]);
  char *out = buffer.data();
  std::memset(out, ' ', kCharsColumn);
  for (size_t i = 0; i < r; ++i) {
    const auto b = static_cast<unsigned char>(stored[i]);
    out[3 * i] = kHexDigits[b >> 4];
    out[3 * i + 1] = kHexDigits[b & 0x0F];
    out[kCharsColumn + i] = (mask >> i & 1u) ? '.' : static_cast<char>(b);
  }
  return std::string_view(out, kCharsColumn + r);
}

}  // namespace

void RowStore::Append(std::string_view row, Colour colour, uint32_t stamp) {
  char encoded[kBytesPerRow + 1];
  const size_t encodedLength = EncodeDumpRow(row, encoded);
  const std::string_view stored =
      encodedLength != 0 ? std::string_view(encoded, encodedLength) : row;
  const size_t length = stored.size();
  if (pages_.empty() || pages_.back().capacity - pages_.back().used < length) {
    // A row never spans pages; a row longer than a page gets one of its own.
    Page page;
    page.capacity = std::max(kPageSize, length);
    page.chars = std::make_unique_for_overwrite<char[]>(page.capacity);
    page.firstRow = rows_;
    if (!pages_.empty()) page.textBase = pages_.back().textBase + pages_.back().textUsed;
    pages_.push_back(std::move(page));
  }
  Page &page = pages_.back();
  if (length != 0) std::memcpy(page.chars.get() + page.used, stored.data(), length);
  if (rows_ % kIndexPageRows == 0 && rows_ / kIndexPageRows == index_.size()) {
    index_.push_back(std::make_unique_for_overwrite<RowRef[]>(kIndexPageRows));
  }
  index_[rows_ / kIndexPageRows][rows_ % kIndexPageRows] =
      RowRef{static_cast<uint32_t>(page.used) | (encodedLength != 0 ? kBytesRow : 0),
             static_cast<uint32_t>(page.textUsed), stamp};
  page.used += length;
  page.textUsed += row.size();
  if (runs_.empty() || runs_.back().colour != colour) runs_.push_back(Run{rows_, colour});
  ++rows_;
  chars_ += row.size();
  maxRowLength_ = std::max(maxRowLength_, row.size());
}

void RowStore::Clear() {
  std::vector<Page>().swap(pages_);
  std::vector<std::unique_ptr<RowRef[]>>().swap(index_);
  std::vector<Run>().swap(runs_);
  rows_ = 0;
  chars_ = 0;
  maxRowLength_ = 0;
}

const RowStore::Page &RowStore::PageOf(size_t row) const {
  const auto after = std::upper_bound(pages_.begin(), pages_.end(), row,
                                      [](size_t r, const Page &p) { return r < p.firstRow; });
  return *std::prev(after);
}

void RowStore::Ends(size_t row, const Page &page, size_t &storedEnd, uint64_t &textEnd) const {
  storedEnd = page.used;
  textEnd = page.textUsed;
  // The next row shares the page unless it is the next page's first.
  const bool nextInPage =
      row + 1 < rows_ && (&page == &pages_.back() || (&page)[1].firstRow > row + 1);
  if (nextInPage) {
    const RowRef &next = Ref(row + 1);
    storedEnd = next.offset & ~kBytesRow;
    textEnd = next.textOffset;
  }
}

std::string_view RowStore::Row(size_t row, RowBuffer &buffer) const {
  const RowRef &ref = Ref(row);
  const Page &page = PageOf(row);
  size_t storedEnd = 0;
  uint64_t textEnd = 0;
  Ends(row, page, storedEnd, textEnd);
  const size_t offset = ref.offset & ~kBytesRow;
  const std::string_view stored(page.chars.get() + offset, storedEnd - offset);
  return (ref.offset & kBytesRow) != 0 ? DecodeDumpRow(stored, buffer) : stored;
}

size_t RowStore::RowLength(size_t row) const {
  const Page &page = PageOf(row);
  size_t storedEnd = 0;
  uint64_t textEnd = 0;
  Ends(row, page, storedEnd, textEnd);
  return static_cast<size_t>(textEnd - Ref(row).textOffset);
}

RowStore::Colour RowStore::ColourOf(size_t row) const {
  const auto after = std::upper_bound(runs_.begin(), runs_.end(), row,
                                      [](size_t r, const Run &run) { return r < run.firstRow; });
  return after == runs_.begin() ? kWindowText : std::prev(after)->colour;
}

size_t RowStore::RowBytes(size_t row, char *out) const {
  const RowRef &ref = Ref(row);
  if ((ref.offset & kBytesRow) == 0) return 0;
  const Page &page = PageOf(row);
  size_t storedEnd = 0;
  uint64_t textEnd = 0;
  Ends(row, page, storedEnd, textEnd);
  const size_t offset = ref.offset & ~kBytesRow;
  const size_t count = storedEnd - offset - 1;  // the dot mask follows the bytes
  std::memcpy(out, page.chars.get() + offset, count);
  return count;
}

uint64_t RowStore::RowStart(size_t row, uint64_t extraPerRow) const {
  return PageOf(row).textBase + Ref(row).textOffset + row * (extraPerRow + 1);
}

size_t RowStore::RowAt(uint64_t position, uint64_t extraPerRow) const {
  if (rows_ == 0) return 0;
  // The last row whose start is at or before the position.
  size_t low = 0;
  size_t high = rows_ - 1;
  while (low < high) {
    const size_t mid = low + (high - low + 1) / 2;
    if (RowStart(mid, extraPerRow) <= position) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

}  // namespace widgets
