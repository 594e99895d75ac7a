#include "widgets/hexeditmodel.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "codec/textcodec.h"

namespace widgets {

void HexEditModel::SetData(const QByteArray &bytes) {
  data_ = bytes;
  data_.detach();
  changed_.assign(static_cast<size_t>(data_.size()), false);
  cursor_ = anchor_ = 0;
  nibble_ = 0;
}

bool HexEditModel::IsChanged(qsizetype index) const {
  return index >= 0 && index < data_.size() && changed_[static_cast<size_t>(index)];
}

void HexEditModel::SetColumn(Column column) {
  column_ = column;
  nibble_ = 0;
}

void HexEditModel::MoveCursor(qsizetype position, bool extendSelection) {
  cursor_ = std::clamp<qsizetype>(position, 0, data_.size());
  nibble_ = 0;
  if (!extendSelection) anchor_ = cursor_;
}

void HexEditModel::MoveBy(qsizetype bytes, bool extendSelection) {
  MoveCursor(cursor_ + bytes, extendSelection);
}

void HexEditModel::MoveToLineStart(bool extendSelection) {
  MoveCursor(cursor_ - cursor_ % kBytesPerLine, extendSelection);
}

void HexEditModel::MoveToLineEnd(bool extendSelection) {
  MoveCursor(std::min(cursor_ - cursor_ % kBytesPerLine + kBytesPerLine - 1, data_.size()),
             extendSelection);
}

void HexEditModel::SelectAll() {
  anchor_ = 0;
  cursor_ = data_.size();
  nibble_ = 0;
}

void HexEditModel::ReplaceRange(qsizetype start, qsizetype length, const QByteArray &bytes) {
  data_.remove(start, length);
  data_.insert(start, bytes);
  const auto first = changed_.begin() + start;
  changed_.erase(first, first + length);
  changed_.insert(changed_.begin() + start, static_cast<size_t>(bytes.size()), true);
}

bool HexEditModel::DeleteSelection() {
  if (!HasSelection()) return false;
  const qsizetype start = SelectionStart();
  ReplaceRange(start, SelectionLength(), QByteArray());
  cursor_ = anchor_ = start;
  nibble_ = 0;
  return true;
}

bool HexEditModel::TypeHexDigit(int value) {
  DeleteSelection();
  const auto at = static_cast<size_t>(cursor_);
  if (nibble_ == 0) {
    if (insertMode_ || cursor_ == data_.size()) {
      ReplaceRange(cursor_, 0, QByteArray(1, static_cast<char>(value << 4)));
    } else {
      const auto old = static_cast<unsigned char>(data_.at(cursor_));
      data_[cursor_] = static_cast<char>((value << 4) | (old & 0x0F));
      changed_[at] = true;
    }
    nibble_ = 1;
  } else {
    const auto old = static_cast<unsigned char>(data_.at(cursor_));
    data_[cursor_] = static_cast<char>((old & 0xF0) | value);
    changed_[at] = true;
    ++cursor_;
    nibble_ = 0;
  }
  anchor_ = cursor_;
  return true;
}

bool HexEditModel::TypeByte(char byte) {
  DeleteSelection();
  nibble_ = 0;
  if (insertMode_ || cursor_ == data_.size()) {
    ReplaceRange(cursor_, 0, QByteArray(1, byte));
  } else {
    data_[cursor_] = byte;
    changed_[static_cast<size_t>(cursor_)] = true;
  }
  anchor_ = ++cursor_;
  return true;
}

bool HexEditModel::Backspace() {
  if (DeleteSelection()) return true;
  if (cursor_ == 0) return false;
  ReplaceRange(cursor_ - 1, 1, QByteArray());
  anchor_ = --cursor_;
  nibble_ = 0;
  return true;
}

bool HexEditModel::DeleteForward() {
  if (DeleteSelection()) return true;
  if (cursor_ >= data_.size()) return false;
  ReplaceRange(cursor_, 1, QByteArray());
  nibble_ = 0;
  return true;
}

bool HexEditModel::Paste(const QByteArray &bytes) {
  if (bytes.isEmpty()) return false;
  if (DeleteSelection() || insertMode_) {
    ReplaceRange(cursor_, 0, bytes);
  } else {
    ReplaceRange(cursor_, std::min(bytes.size(), data_.size() - cursor_), bytes);
  }
  cursor_ += bytes.size();
  anchor_ = cursor_;
  nibble_ = 0;
  return true;
}

int HexDigitValue(QChar ch) {
  const char16_t c = ch.unicode();
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

std::optional<QByteArray> ParseHexText(const QString &text, QString *error) {
  std::string why;
  const std::optional<std::string> bytes =
      codec::DecodeHex(std::u16string_view(reinterpret_cast<const char16_t *>(text.utf16()),
                                           static_cast<std::size_t>(text.size())),
                       &why);
  if (!bytes) {
    if (error) *error = QString::fromStdString(why);
    return std::nullopt;
  }
  return QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size()));
}

QString HexText(const QByteArray &bytes) {
  return QString::fromLatin1(codec::EncodeHex(
      std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))));
}

}  // namespace widgets
