/*
 * Keeps rows in append-only pages and an index of their offsets. A text page holds its rows'
 * characters, a dump page only the received bytes, which become hex entries and characters when a
 * row is read. Adding a row picks a page, copies the data to its end, then records offset, stamp,
 * colour and totals. Readers find the page by binary search on its first row and take a row's end
 * from the next row's offset. Each page also carries the text and byte counts before it, so rows
 * and positions convert without a walk over all rows.
 */
#include "widgets/rowstore.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace widgets {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Lays a dump row out from its bytes.
std::string_view LayOutDumpRow(std::string_view bytes, RowStore::RowBuffer &buffer) {
  // Blanks are laid first, so the gaps between entries and the missing entries of a short row need
  // no code: bytes 41 0A give "41 0A", blanks up to kCharsColumn, then two characters. The result
  // points into the buffer and lasts until that is reused.
  const size_t r = bytes.size();
  char *out = buffer.data();
  std::memset(out, ' ', RowStore::kCharsColumn);
  for (size_t i = 0; i < r; ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    out[3 * i] = kHexDigits[b >> 4];
    out[3 * i + 1] = kHexDigits[b & 0x0F];
    out[RowStore::kCharsColumn + i] = DumpCharOf(b);
  }
  return std::string_view(out, RowStore::kCharsColumn + r);
}

}  // namespace

// Only the last page is ever filled. Adding a page can move the others, so a Page reference must
// not be held across this call.
RowStore::Page &RowStore::PageFor(size_t length, bool dump) {
  if (!pages_.empty() && pages_.back().dump == dump &&
      pages_.back().capacity - pages_.back().used >= length) {
    return pages_.back();
  }
  // A row never spans pages; a row longer than a page gets one of its own.
  Page page;
  page.capacity = std::max(dump ? dumpPageSize_ : textPageSize_, length);
  page.chars = std::make_unique_for_overwrite<char[]>(page.capacity);
  page.firstRow = rows_;
  page.dump = dump;
  if (!pages_.empty()) {
    const Page &last = pages_.back();
    // No row rows_ exists yet, so TextInPage counts the whole last page. This must be read before
    // push_back, which may invalidate `last`.
    page.textBase = last.textBase + TextInPage(rows_, last);
    page.byteBase = last.byteBase + (last.dump ? last.used : 0);
  }
  pages_.push_back(std::move(page));
  return pages_.back();
}

// The caller has already copied the row to page.used, which becomes its offset here before it
// advances. `length` is what is stored, `textLength` what is shown; they differ for dump rows.
void RowStore::AddRow(Page &page, size_t length, size_t textLength, Colour colour, uint32_t stamp) {
  if (rows_ % kIndexPageRows == 0 && rows_ / kIndexPageRows == index_.size()) {
    index_.push_back(std::make_unique_for_overwrite<RowRef[]>(kIndexPageRows));
  }
  index_[rows_ / kIndexPageRows][rows_ % kIndexPageRows] =
      RowRef{static_cast<uint32_t>(page.used), stamp};
  page.used += length;
  if (runs_.empty() || runs_.back().colour != colour) runs_.push_back(Run{rows_, colour});
  ++rows_;
  chars_ += textLength;
  maxRowLength_ = std::max(maxRowLength_, textLength);
}

void RowStore::Append(std::string_view row, Colour colour, uint32_t stamp) {
  Page &page = PageFor(row.size(), false);
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!row.empty()) std::memcpy(page.chars.get() + page.used, row.data(), row.size());
  AddRow(page, row.size(), row.size(), colour, stamp);
}

void RowStore::AppendDump(std::span<const uint8_t> bytes, Colour colour, uint32_t stamp) {
  // With 8 bytes a row, 20 bytes make rows of 8, 8 and 4; an empty span adds no row.
  for (size_t at = 0; at < bytes.size(); at += kBytesPerRow) {
    const size_t r = std::min(kBytesPerRow, bytes.size() - at);
    Page &page = PageFor(r, true);
    std::memcpy(page.chars.get() + page.used, bytes.data() + at, r);
    AddRow(page, r, kCharsColumn + r, colour, stamp);
    bytes_ += r;
  }
}

void RowStore::Clear() {
  // Swapping with an empty vector gives the memory back, which clear() would keep as capacity.
  std::vector<Page>().swap(pages_);
  std::vector<std::unique_ptr<RowRef[]>>().swap(index_);
  std::vector<Run>().swap(runs_);
  rows_ = 0;
  chars_ = 0;
  bytes_ = 0;
  maxRowLength_ = 0;
}

std::vector<RowStore::BytePage> RowStore::TakeBytes() {
  std::vector<BytePage> bytes;
  for (Page &page : pages_) {
    // The buffers are moved out, not copied, in the order received. Their pages are left without
    // data, so Clear() has to follow.
    if (page.dump && page.used != 0) bytes.push_back(BytePage{std::move(page.chars), page.used});
  }
  Clear();
  return bytes;
}

// The row must exist: in an empty store there is no page before `after`.
const RowStore::Page &RowStore::PageOf(size_t row) const {
  const auto after = std::upper_bound(pages_.begin(), pages_.end(), row,
                                      [](size_t r, const Page &p) { return r < p.firstRow; });
  return *std::prev(after);
}

// The page must be an element of pages_, not a copy, since its neighbour is reached through its
// address.
size_t RowStore::StoredEnd(size_t row, const Page &page) const {
  // The next row shares the page unless it is the next page's first.
  const bool nextInPage =
      row + 1 < rows_ && (&page == &pages_.back() || (&page)[1].firstRow > row + 1);
  return nextInPage ? Ref(row + 1).offset : page.used;
}

// Characters shown in the page before the row, without row separators. For the third row of a dump
// page with full rows of 8 that is 16 + 2 * kCharsColumn.
uint64_t RowStore::TextInPage(size_t row, const Page &page) const {
  const uint64_t offset = row < rows_ ? Ref(row).offset : page.used;
  return page.dump ? offset + kCharsColumn * (row - page.firstRow) : offset;
}

std::string_view RowStore::Row(size_t row, RowBuffer &buffer) const {
  const Page &page = PageOf(row);
  const size_t offset = Ref(row).offset;
  const std::string_view stored(page.chars.get() + offset, StoredEnd(row, page) - offset);
  return page.dump ? LayOutDumpRow(stored, buffer) : stored;
}

std::string_view RowStore::Reader::Row(size_t row, RowBuffer &buffer) {
  const std::vector<Page> &pages = store_.pages_;
  const auto holds = [&](size_t p) {
    return p < pages.size() && pages[p].firstRow <= row &&
           (p + 1 == pages.size() || row < pages[p + 1].firstRow);
  };
  // Tries the remembered page and its neighbours first, so reading rows in sequence either way
  // needs no binary search.
  if (!holds(page_)) {
    if (holds(page_ + 1)) {
      ++page_;
    } else if (page_ > 0 && holds(page_ - 1)) {
      --page_;
    } else {
      page_ = static_cast<size_t>(&store_.PageOf(row) - pages.data());
    }
  }
  const Page &page = pages[page_];
  const size_t offset = store_.Ref(row).offset;
  const std::string_view stored(page.chars.get() + offset, store_.StoredEnd(row, page) - offset);
  return page.dump ? LayOutDumpRow(stored, buffer) : stored;
}

size_t RowStore::RowLength(size_t row) const {
  const Page &page = PageOf(row);
  const size_t length = StoredEnd(row, page) - Ref(row).offset;
  return page.dump ? kCharsColumn + length : length;
}

RowStore::Colour RowStore::ColourOf(size_t row) const {
  const auto after = std::upper_bound(runs_.begin(), runs_.end(), row,
                                      [](size_t r, const Run &run) { return r < run.firstRow; });
  return after == runs_.begin() ? kWindowText : std::prev(after)->colour;
}

// `out` needs room for kBytesPerRow bytes; no terminator is written.
size_t RowStore::RowBytes(size_t row, char *out) const {
  const Page &page = PageOf(row);
  if (!page.dump) return 0;
  const size_t offset = Ref(row).offset;
  const size_t count = StoredEnd(row, page) - offset;
  std::memcpy(out, page.chars.get() + offset, count);
  return count;
}

uint64_t RowStore::BytesBefore(size_t row) const {
  if (row >= rows_) return bytes_;
  const Page &page = PageOf(row);
  return page.byteBase + (page.dump ? Ref(row).offset : 0);
}

// The index must be below the byte total.
size_t RowStore::RowOfByte(uint64_t index) const {
  // The last page whose bytes begin at or before the index: a dump page,
  // since a text page shares its byte base with the dump page after it.
  const auto after = std::upper_bound(pages_.begin(), pages_.end(), index,
                                      [](uint64_t i, const Page &p) { return i < p.byteBase; });
  const Page &page = *std::prev(after);
  const auto offset = static_cast<uint32_t>(index - page.byteBase);
  const size_t end = &page == &pages_.back() ? rows_ : (&page)[1].firstRow;
  // The last row of the page that starts at or before the offset.
  size_t first = page.firstRow;
  size_t last = end - 1;
  while (first < last) {
    // Rounds up, since with first 4 and last 5 a mid of 4 would never advance.
    const size_t mid = first + (last - first + 1) / 2;
    if (Ref(mid).offset <= offset) {
      first = mid;
    } else {
      last = mid - 1;
    }
  }
  return first;
}

int64_t RowStore::FindBytes(std::string_view needle, uint64_t from, bool backwards) const {
  const size_t m = needle.size();
  if (m == 0 || m > bytes_) return -1;
  // The dump pages' bytes in order are all received bytes; each page is
  // searched with the m - 1 bytes that precede it, so that a match across
  // a page boundary is found too.
  std::string window;
  int64_t found = -1;
  for (const Page &page : pages_) {
    if (!page.dump || page.used == 0) continue;
    const uint64_t windowStart = page.byteBase - window.size();
    // No match starting at or after `from` can begin in this page, so only its tail is carried on.
    if (!backwards && page.byteBase + page.used < from) {
      const size_t tail = std::min(page.used, m - 1);
      window.append(page.chars.get() + page.used - tail, tail);
      window.erase(0, window.size() - std::min(window.size(), m - 1));
      continue;
    }
    if (backwards && windowStart >= from) break;
    window.append(page.chars.get(), page.used);
    size_t at = 0;
    if (!backwards && from > windowStart) at = static_cast<size_t>(from - windowStart);
    while (true) {
      const size_t hit = window.find(needle, at);
      if (hit == std::string::npos) break;
      const uint64_t position = windowStart + hit;
      if (!backwards) return static_cast<int64_t>(position);
      // Hits come in rising order, so the rest of this window is too late as well.
      if (position >= from) break;
      found = static_cast<int64_t>(position);
      // Moves on by one byte, so overlapping matches count: AA AA in AA AA AA is found at 0 and 1.
      at = hit + 1;
    }
    // The m - 1 bytes kept are too few to hold a match alone, so none is found twice.
    window.erase(0, window.size() - std::min(window.size(), m - 1));
  }
  return found;
}

// Each earlier row adds its prefix and one separator: row 3 after three text rows of 10
// characters, with a prefix of 13, starts at 30 + 3 * 14 = 72.
uint64_t RowStore::RowStart(size_t row, uint64_t extraPerRow) const {
  const Page &page = PageOf(row);
  return page.textBase + TextInPage(row, page) + row * (extraPerRow + 1);
}

// A separator belongs to the row it ends: with rows "abc" and "de" and no prefix, position 3 gives
// row 0 and 4 gives row 1. Positions past the end give the last row.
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
