#pragma once
// The receive view's rows: their stored form in pages that never move, one
// small index entry per row, and colour runs. Appending a row costs the same
// whatever the store holds (nothing is ever copied or moved again).
//
// A row is either a text row (kept as its Latin-1 text) or a dump row: up
// to 8 received bytes, kept as those bytes and laid out when read in the
// received-data dump layout (a "HH " entry per byte, blanks up to column
// 25, then one character per byte: "." for 0x00-0x1F, the byte itself for
// the rest). Dump rows and text rows live in pages of their own kind, so
// that a row's text position and its bytes' position among all received
// bytes follow from where its stored form lies in its page: each row takes
// 8 bytes of index besides its stored form, and 8 received bytes 16 bytes
// in all.
//
// The whole text is the rows joined by one '\n'; positions in it are what
// the view's selection, copy and accessible text count in.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace widgets {

class RowStore {
 public:
  static constexpr size_t kDumpPageSize = size_t{1} << 20;
  static constexpr size_t kTextPageSize = size_t{64} << 10;
  // A row's colour: an ARGB value, or kWindowText (the view's own text
  // colour, which follows its palette).
  using Colour = int64_t;
  static constexpr Colour kWindowText = -1;
  // A row's stamp: milliseconds + 1 since some start the owner chose, or
  // kNoStamp.
  static constexpr uint32_t kNoStamp = 0;
  static constexpr size_t kBytesPerRow = 8;
  static constexpr size_t kCharsColumn = 25;  // where a dump row's characters begin

  // Pages of the given sizes (smaller ones only to test page boundaries).
  explicit RowStore(size_t dumpPageSize = kDumpPageSize, size_t textPageSize = kTextPageSize)
      : dumpPageSize_(std::max<size_t>(1, dumpPageSize)),
        textPageSize_(std::max<size_t>(1, textPageSize)) {}
  RowStore(const RowStore &) = delete;
  RowStore &operator=(const RowStore &) = delete;

  // Appends one text row, kept as given.
  void Append(std::string_view row, Colour colour, uint32_t stamp = kNoStamp);
  // Appends the dump rows of one chunk of received bytes: 8 bytes a row, the
  // last row holding the rest (nothing for an empty chunk).
  void AppendDump(std::span<const uint8_t> bytes, Colour colour, uint32_t stamp = kNoStamp);
  // Drops every row and gives their memory back.
  void Clear();
  // The same, but hands over the dump pages' bytes (all received bytes in
  // order), without their index.
  struct BytePage {
    std::unique_ptr<char[]> bytes;
    size_t size;
  };
  std::vector<BytePage> TakeBytes();

  // Room to lay out a dump row.
  using RowBuffer = std::array<char, 40>;

  size_t RowCount() const { return rows_; }
  // The row's text; it points into the store or into `buffer`, and is valid
  // until the next change of either.
  std::string_view Row(size_t row, RowBuffer &buffer) const;
  size_t RowLength(size_t row) const;
  // Reads rows near each other (a scan) without looking their page up
  // each time: Row() as the store's, for any row.
  class Reader {
   public:
    explicit Reader(const RowStore &store) : store_(store) {}
    std::string_view Row(size_t row, RowBuffer &buffer);

   private:
    const RowStore &store_;
    size_t page_ = 0;
  };
  Colour ColourOf(size_t row) const;
  uint32_t StampOf(size_t row) const { return Ref(row).stamp; }
  size_t MaxRowLength() const { return maxRowLength_; }

  // A dump row gives its bytes, at most 8, and returns how many; a text row
  // returns 0.
  size_t RowBytes(size_t row, char *out) const;
  bool IsDumpRow(size_t row) const { return PageOf(row).dump; }
  // Received bytes of the dump rows before a row, and of all dump rows.
  uint64_t BytesBefore(size_t row) const;
  uint64_t ByteCount() const { return bytes_; }
  // The dump row that holds received byte `index` (< ByteCount()).
  size_t RowOfByte(uint64_t index) const;
  // The first received byte at or after `from` (backwards: the last before
  // `from`) where `needle` begins, among all dump rows' bytes in order; -1
  // when there is none.
  int64_t FindBytes(std::string_view needle, uint64_t from, bool backwards) const;

  // Positions in the whole text. `extraPerRow` counts that many more
  // characters in front of every row (a prefix the view shows).
  // Length of the whole text (0 without rows).
  uint64_t TextLength(uint64_t extraPerRow = 0) const {
    return rows_ == 0 ? 0 : chars_ + rows_ * extraPerRow + rows_ - 1;
  }
  // Position of a row's first character.
  uint64_t RowStart(size_t row, uint64_t extraPerRow = 0) const;
  // The row that holds a position; a row's end (where its '\n' stands)
  // belongs to it. Positions past the end give the last row.
  size_t RowAt(uint64_t position, uint64_t extraPerRow = 0) const;

 private:
  static constexpr size_t kIndexPageRows = size_t{1} << 15;

  struct RowRef {
    uint32_t offset;  // of its stored form in its page
    uint32_t stamp;
  };
  struct Page {
    std::unique_ptr<char[]> chars;
    size_t capacity = 0;
    size_t used = 0;
    size_t firstRow = 0;
    bool dump = false;      // holds dump rows (their bytes), else text rows
    uint64_t textBase = 0;  // text characters of all rows in the pages before
    uint64_t byteBase = 0;  // received bytes of the dump rows in the pages before
  };
  struct Run {
    size_t firstRow;
    Colour colour;
  };

  const RowRef &Ref(size_t row) const { return index_[row / kIndexPageRows][row % kIndexPageRows]; }
  const Page &PageOf(size_t row) const;
  // Room for `length` more bytes of a row of the kind, in a new page if need be.
  Page &PageFor(size_t length, bool dump);
  void AddRow(Page &page, size_t length, size_t textLength, Colour colour, uint32_t stamp);
  // The end of a row's stored form within its page.
  size_t StoredEnd(size_t row, const Page &page) const;
  // Text characters of the page's rows before a row of it.
  uint64_t TextInPage(size_t row, const Page &page) const;

  size_t dumpPageSize_;
  size_t textPageSize_;
  std::vector<Page> pages_;
  std::vector<std::unique_ptr<RowRef[]>> index_;
  std::vector<Run> runs_;
  size_t rows_ = 0;
  uint64_t chars_ = 0;
  uint64_t bytes_ = 0;
  size_t maxRowLength_ = 0;
};

// The character a dump row shows for a byte: "." for 0x00-0x1F, the byte
// itself (as its ISO 8859-1 character) for every other value.
inline char DumpCharOf(uint8_t b) { return b < 0x20 ? '.' : static_cast<char>(b); }

}  // namespace widgets
