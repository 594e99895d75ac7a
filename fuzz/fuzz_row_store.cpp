// libFuzzer entry: the receive view's row store fed chunks of received
// bytes of any size and text rows between them, in small pages so that rows
// cross page boundaries, against a plain model: every row reads back as the
// dump layout or the text it was given, positions and rows map both ways,
// the received bytes come back in order, and a byte sequence is found where
// a plain search finds it.
//
// Input: a list of steps. A step's first byte b chooses: b % 4 == 0 a text
// row of the next b / 4 bytes; otherwise a chunk of received bytes, of the
// next (b / 4 + 1) bytes, repeated (b % 4) times so that chunks grow past a
// row and a page. The first two bytes set the page sizes; the last step's
// bytes are also the needle searched for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_fields.h"
#include "widgets/rowstore.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

std::vector<std::string> DumpRows(const std::string &chunk) {
  std::vector<std::string> rows;
  for (size_t at = 0; at < chunk.size(); at += 8) {
    const size_t r = std::min<size_t>(8, chunk.size() - at);
    std::string row(25 + r, ' ');
    for (size_t i = 0; i < r; ++i) {
      const auto b = static_cast<uint8_t>(chunk[at + i]);
      row[3 * i] = kHex[b >> 4];
      row[3 * i + 1] = kHex[b & 15];
      row[25 + i] = b < 0x20 ? '.' : static_cast<char>(b);
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  widgets::RowStore store(8 + data[0] % 64, 1 + data[1] % 128);
  std::vector<std::string> rows;
  std::vector<uint64_t> bytesBefore;
  std::string received;
  std::string needle;
  size_t at = 2;
  while (at < size) {
    const uint8_t step = data[at++];
    const size_t n = std::min<size_t>(step % 4 == 0 ? step / 4 : step / 4 + 1, size - at);
    const std::string bytes(reinterpret_cast<const char *>(data + at), n);
    at += n;
    needle = bytes.substr(0, 6);
    if (step % 4 == 0) {
      store.Append(bytes, widgets::RowStore::kWindowText);
      rows.push_back(bytes);
      bytesBefore.push_back(received.size());
      continue;
    }
    std::string chunk;
    for (int i = 0; i < step % 4; ++i) chunk += bytes;
    store.AppendDump(std::span(reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size()),
                     step);
    // The chunk's rows begin 8 bytes apart.
    const std::vector<std::string> chunkRows = DumpRows(chunk);
    for (size_t k = 0; k < chunkRows.size(); ++k) {
      rows.push_back(chunkRows[k]);
      bytesBefore.push_back(received.size() + 8 * k);
    }
    received += chunk;
  }

  FUZZ_CHECK(store.RowCount() == rows.size());
  FUZZ_CHECK(store.ByteCount() == received.size());
  widgets::RowStore::RowBuffer buffer;
  std::string bytes;
  uint64_t start = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    FUZZ_CHECK(store.Row(i, buffer) == rows[i]);
    FUZZ_CHECK(store.RowLength(i) == rows[i].size());
    FUZZ_CHECK(store.RowStart(i) == start);
    FUZZ_CHECK(store.RowStart(i, 3) == start + 3 * i);
    FUZZ_CHECK(store.RowAt(start) == i);
    FUZZ_CHECK(store.RowAt(start + rows[i].size()) == i);
    FUZZ_CHECK(store.BytesBefore(i) == bytesBefore[i]);
    char row[8];
    const size_t count = store.RowBytes(i, row);
    FUZZ_CHECK(count == (store.IsDumpRow(i) ? rows[i].size() - 25 : 0));
    if (count != 0) FUZZ_CHECK(store.RowOfByte(bytesBefore[i] + count - 1) == i);
    bytes.append(row, count);
    start += rows[i].size() + 1;
  }
  FUZZ_CHECK(bytes == received);
  // A reader going either way, and jumping, reads the same rows.
  widgets::RowStore::Reader reader(store);
  for (size_t i = rows.size(); i-- > 0;) FUZZ_CHECK(reader.Row(i, buffer) == rows[i]);
  for (size_t i = 0; i < rows.size(); i += 1 + i % 7) FUZZ_CHECK(reader.Row(i, buffer) == rows[i]);
  FUZZ_CHECK(store.TextLength() == (rows.empty() ? 0 : start - 1));

  for (uint64_t from : {uint64_t{0}, received.size() / 3, received.size() / 2 + 1,
                        static_cast<uint64_t>(received.size())}) {
    const size_t forward = needle.empty() ? std::string::npos : received.find(needle, from);
    FUZZ_CHECK(store.FindBytes(needle, from, false) ==
               (forward == std::string::npos ? -1 : static_cast<int64_t>(forward)));
    const size_t back =
        needle.empty() || from == 0 ? std::string::npos : received.rfind(needle, from - 1);
    FUZZ_CHECK(store.FindBytes(needle, from, true) ==
               (back == std::string::npos ? -1 : static_cast<int64_t>(back)));
  }
  store.Clear();
  FUZZ_CHECK(store.RowCount() == 0 && store.ByteCount() == 0 && store.TextLength() == 0);
  return 0;
}
