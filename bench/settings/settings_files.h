#pragma once
// Settings files of a given size for the benchmarks: the 17 stored values
// of a run, plus either many other sections and keys (a shared, hand-kept
// file) or one very long send buffer.
#include <cstddef>
#include <fstream>
#include <string>

#include "settings/formstorage.h"

namespace benchsettings {

enum class Shape { ManyKeys, LongValue };

inline const char *NameOf(Shape shape) {
  return shape == Shape::ManyKeys ? "many keys" : "one long value";
}

// Writes TFormStorage::IniFileName in the working directory, about `size`
// bytes long.
inline void WriteSettingsFile(std::size_t size, Shape shape) {
  std::remove(TFormStorage::IniFileName);
  {
    TFormStorage storage;
    storage.PutSetting("SerialMemo", std::string("Hello bridge"));
    if (shape == Shape::LongValue) storage.PutSetting("USBHexEditor", std::string(size / 2, 'U'));
    storage.WriteStoredValues();
  }
  if (shape != Shape::ManyKeys) return;
  std::ofstream out(TFormStorage::IniFileName, std::ios::app | std::ios::binary);
  std::size_t written = 0;
  for (int section = 0; written < size; ++section) {
    const std::string header = "\n[Tool" + std::to_string(section) + "]\n";
    out << header;
    written += header.size();
    for (int key = 0; key < 40; ++key) {
      const std::string line = "Option" + std::to_string(key) + " = value of option " +
                               std::to_string(key) + " in section " + std::to_string(section) +
                               "\n";
      out << line;
      written += line.size();
    }
  }
}

}  // namespace benchsettings
