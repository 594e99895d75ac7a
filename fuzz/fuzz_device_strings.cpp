// libFuzzer entry: what the hidraw backend takes from the system as text.
// Field 0: a device string as hidapi returns it (UTF-32 code units, 4 bytes
// each, little-endian), converted to UTF-8 and checked against Qt's
// conversion. Field 1: a device path (from hidapi's enumeration or the
// command line): a hidraw node name is "hidraw" and at most six digits, and
// the sysfs paths made from it stay below the sysfs root. Field 2: the
// target of /sys/class/hidraw/N/device (a link in a scratch sysfs): the
// kernel's device name is its last part. Fields 3 on: udev events
// (action, node) for the arrival memory, checked against a plain model.
#include <unistd.h>

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fuzz_fields.h"
#include "fuzz_scratch.h"
#include "hid/hidraw/hidraw_backend.h"

namespace {

void CheckWideString(const std::string &field) {
  std::vector<wchar_t> wide;
  std::u32string reference;
  for (size_t i = 0; i + 4 <= field.size(); i += 4) {
    const auto byte = [&](size_t k) {
      return static_cast<uint32_t>(static_cast<uint8_t>(field[i + k]));
    };
    uint32_t c = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    if (c == 0) break;
    wide.push_back(static_cast<wchar_t>(c));
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    reference.push_back(static_cast<char32_t>(c));
  }
  wide.push_back(L'\0');
  const std::string utf8 = hid::WideToUtf8(wide.data());
  // Qt drops a byte order mark at the start: an 'A' before it keeps it.
  reference.insert(reference.begin(), U'A');
  const QByteArray expected =
      QString::fromUcs4(reference.data(), static_cast<qsizetype>(reference.size())).toUtf8();
  FUZZ_CHECK("A" + utf8 == expected.toStdString());
  FUZZ_CHECK(hid::WideToUtf8(nullptr).empty());
}

void CheckDevicePath(const std::string &path) {
  const std::optional<std::string> node = hid::HidrawNodeName(path);
  const std::optional<std::string> descriptor = hid::SysfsDescriptorPath(path, "/sys");
  FUZZ_CHECK(node.has_value() == descriptor.has_value());
  if (!node) return;
  FUZZ_CHECK(node->rfind("hidraw", 0) == 0 && node->size() > 6 && node->size() <= 12);
  for (size_t i = 6; i < node->size(); ++i) FUZZ_CHECK((*node)[i] >= '0' && (*node)[i] <= '9');
  FUZZ_CHECK("/dev/" + *node == path);
  FUZZ_CHECK(*descriptor == "/sys/class/hidraw/" + *node + "/device/report_descriptor");
}

void CheckInstance(const std::string &target) {
  namespace fs = std::filesystem;
  const std::string root = fuzz::ScratchPath("sys");
  const fs::path dir = fs::path(root) / "class/hidraw/hidraw7";
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  fs::remove(dir / "device", ignored);
  if (target.empty() || target.find('\0') != std::string::npos) return;
  if (::symlink(target.c_str(), (dir / "device").c_str()) != 0) return;
  const std::string instance = hid::HidrawInstance("/dev/hidraw7", root);
  FUZZ_CHECK(instance.find('/') == std::string::npos);
  const size_t slash = target.find_last_of('/');
  FUZZ_CHECK(instance == (slash == std::string::npos ? target : target.substr(slash + 1)));
  FUZZ_CHECK(hid::HidrawInstance("/dev/hidraw", root).empty());
}

void CheckArrivals(const std::vector<std::string> &fields) {
  using Clock = hid::ArrivalMemory::Clock;
  const auto window = std::chrono::milliseconds(3000);
  hid::ArrivalMemory memory(window);
  std::map<std::string, Clock::time_point> model;  // the last "add" per node
  Clock::time_point now{};
  for (size_t i = 3; i + 1 < fields.size(); i += 2) {
    const std::string &action = fields[i];
    const std::string &node = fields[i + 1];
    now += std::chrono::milliseconds(static_cast<uint8_t>(action.empty() ? 0 : action[0]) * 40);
    memory.Note(action, node, now);
    if (!node.empty() && action == "add") model[node] = now;
    if (action == "remove") model.erase(node);
    const auto it = model.find(node);
    const bool recent = it != model.end() && now - it->second <= window;
    FUZZ_CHECK(memory.RecentlyAdded(node, now) == recent);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<std::string> fields = fuzz::SplitFields(data, size, 40);
  CheckWideString(fuzz::Field(fields, 0));
  CheckDevicePath(fuzz::Field(fields, 1));
  CheckInstance(fuzz::Field(fields, 2));
  CheckArrivals(fields);
  return 0;
}
