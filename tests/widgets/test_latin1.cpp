#include "widgets/latin1.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using widgets::LineBreak;

struct Row {
  std::string text;
  LineBreak after;
  bool operator==(const Row &) const = default;
};

std::vector<Row> RowsOf(std::string_view text) {
  std::vector<Row> rows;
  widgets::SplitRows(text, [&](size_t begin, size_t end, LineBreak after) {
    rows.push_back({std::string(text.substr(begin, end - begin)), after});
  });
  return rows;
}

TEST(SplitRows, EachBreakEndsARowAndTheLastRowFollowsTheLastBreak) {
  struct Case {
    std::string_view text;
    std::vector<Row> rows;
  };
  const Case cases[] = {
      {"", {{"", LineBreak::kNone}}},
      {"ab", {{"ab", LineBreak::kNone}}},
      {"a\r\nb", {{"a", LineBreak::kCrLf}, {"b", LineBreak::kNone}}},
      {"a\rb\nc", {{"a", LineBreak::kCr}, {"b", LineBreak::kLf}, {"c", LineBreak::kNone}}},
      {"a\n\rb", {{"a", LineBreak::kLf}, {"", LineBreak::kCr}, {"b", LineBreak::kNone}}},
      {"x\r\n", {{"x", LineBreak::kCrLf}, {"", LineBreak::kNone}}},
      {"\r\r\n", {{"", LineBreak::kCr}, {"", LineBreak::kCrLf}, {"", LineBreak::kNone}}},
  };
  for (const Case &c : cases) EXPECT_EQ(RowsOf(c.text), c.rows) << c.text;

  // A text document's paragraph separator breaks a row as CR LF does.
  const QString text = QStringLiteral("a\u2029b");
  std::vector<LineBreak> breaks;
  widgets::SplitRows(QStringView(text),
                     [&](qsizetype, qsizetype, LineBreak after) { breaks.push_back(after); });
  EXPECT_EQ(breaks, (std::vector<LineBreak>{LineBreak::kCrLf, LineBreak::kNone}));
}

TEST(Latin1, CharactersOutsideBecomeOneQuestionMarkEach) {
  QString all;
  for (int c = 0; c < 256; ++c) all.append(QChar(c));
  int replaced = -1;
  const QByteArray bytes = widgets::Latin1Of(all, &replaced);
  ASSERT_EQ(bytes.size(), 256);
  for (int c = 0; c < 256; ++c) EXPECT_EQ(static_cast<unsigned char>(bytes[c]), c);
  EXPECT_EQ(replaced, 0);

  // A surrogate pair is one character.
  const QString mixed = QStringLiteral("x\u20ac\U0001F600\u00e9");
  EXPECT_EQ(widgets::Latin1Of(mixed, &replaced), QByteArray("x??\xe9"));
  EXPECT_EQ(replaced, 2);
  EXPECT_EQ(widgets::InLatin1Range(mixed), QStringLiteral("x??\u00e9"));
  EXPECT_EQ(widgets::CountOutsideLatin1(mixed), 2);
}

}  // namespace
