#pragma once
// The receive view's rows: their Latin-1 text in pages that never move, one
// small index entry per row, and colour runs. Appending a row costs the same
// whatever the store holds (nothing is ever copied or moved again).
//
// A row in the received-data dump layout (up to eight "HH " entries, blanks
// up to column 25, then one character per byte that is the byte itself or
// '.') is kept as its bytes and a mask of its dots, and laid out again when
// read: 8 received bytes take 9 bytes instead of 33. Any other row is kept
// as its text. Either way a row reads back exactly as it was appended, and
// takes 12 bytes of index besides.
//
// The whole text is the rows joined by one '\n'; positions in it are what
// the view's selection, copy and accessible text count in.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace widgets {

class RowStore {
 public:
  // A row's colour: an ARGB value, or kWindowText (the view's own text
  // colour, which follows its palette).
  using Colour = int64_t;
  static constexpr Colour kWindowText = -1;
  // A row's stamp: milliseconds + 1 since some start the owner chose, or
  // kNoStamp.
  static constexpr uint32_t kNoStamp = 0;

  RowStore() = default;
  RowStore(const RowStore &) = delete;
  RowStore &operator=(const RowStore &) = delete;

  void Append(std::string_view row, Colour colour, uint32_t stamp = kNoStamp);
  // Drops every row and gives their memory back.
  void Clear();

  // Room to lay out a row kept as its bytes.
  using RowBuffer = std::array<char, 40>;

  size_t RowCount() const { return rows_; }
  // The row's text; it points into the store or into `buffer`, and is valid
  // until the next change of either.
  std::string_view Row(size_t row, RowBuffer &buffer) const;
  size_t RowLength(size_t row) const;
  Colour ColourOf(size_t row) const;
  uint32_t StampOf(size_t row) const { return Ref(row).stamp; }
  size_t MaxRowLength() const { return maxRowLength_; }

  // A row kept as its bytes (one in the received-data dump layout) gives
  // them, at most 8, and returns how many; any other row returns 0.
  size_t RowBytes(size_t row, char *out) const;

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
  static constexpr size_t kPageSize = size_t{1} << 20;
  static constexpr size_t kIndexPageRows = size_t{1} << 15;

  // Set in RowRef::offset for a row kept as its bytes.
  static constexpr uint32_t kBytesRow = 0x80000000u;

  struct RowRef {
    uint32_t offset;      // of its stored form in its page, | kBytesRow
    uint32_t textOffset;  // of its text among the page's rows' text
    uint32_t stamp;
  };
  struct Page {
    std::unique_ptr<char[]> chars;
    size_t capacity = 0;
    size_t used = 0;
    size_t firstRow = 0;
    uint64_t textBase = 0;  // text characters of all rows in the pages before
    uint64_t textUsed = 0;  // text characters of this page's rows
  };
  struct Run {
    size_t firstRow;
    Colour colour;
  };

  const RowRef &Ref(size_t row) const { return index_[row / kIndexPageRows][row % kIndexPageRows]; }
  const Page &PageOf(size_t row) const;
  // The end of a row's stored form and of its text within its page.
  void Ends(size_t row, const Page &page, size_t &storedEnd, uint64_t &textEnd) const;

  std::vector<Page> pages_;
  std::vector<std::unique_ptr<RowRef[]>> index_;
  std::vector<Run> runs_;
  size_t rows_ = 0;
  uint64_t chars_ = 0;
  size_t maxRowLength_ = 0;
};

}  // namespace widgets
