#pragma once
// TTestDataButton: the "Test data" button of a send area. Its menu
// generates a pattern of a given size (counter, random with a seed, all byte
// values, alternating 0x55/0xAA, walking ones) into the area's Hexa sheet,
// loads a file there, or saves the bytes of the sheet shown to a file.
#include <QPushButton>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>

#include "engine/testpattern.h"

class QMenu;
class QWidget;
class THexEditor;
class TMemo;

namespace widgets {
class PageControl;
}

class TTestDataButton : public QPushButton {
  Q_OBJECT
 public:
  // The largest file a load takes: the hex editor holds the whole file.
  static constexpr qint64 kMaxFileSize = 16 * 1024 * 1024;
  static constexpr int kMaxPatternSize = 16 * 1024 * 1024;

  TTestDataButton(widgets::PageControl *page, QWidget *hexSheet, THexEditor *hexEditor, TMemo *memo,
                  QWidget *parent);

  // What a generate asks for.
  struct PatternChoice {
    transfer::PatternSetting setting;
    std::size_t size = 256;
  };

  // The bytes to send as the area shows them (the sheet shown).
  QByteArray ShownBytes() const;
  // Puts `size` bytes of the pattern into the Hexa sheet and shows it.
  void Generate(const transfer::PatternSetting &setting, std::size_t size);
  // Reads the file into the Hexa sheet and shows it; on failure nothing
  // changes and *error names the file and the reason.
  bool Load(const QString &path, QString *error);
  // Writes the bytes shown to the file (replaced only when the whole write
  // succeeded); on failure *error names the file and the reason.
  bool Save(const QString &path, QString *error) const;

  QMenu *Menu() const { return menu_; }

  // The dialogs the menu opens, replaceable for tests: the pattern asked for
  // (none: cancelled), and the file to read or write (empty: cancelled).
  std::function<std::optional<PatternChoice>()> ChoosePattern;
  std::function<QString(const QString &caption)> ChooseOpenFile;
  std::function<QString(const QString &caption)> ChooseSaveFile;

 private:
  void GenerateFromMenu();
  void LoadFromMenu();
  void SaveFromMenu();

  widgets::PageControl *page_;
  QWidget *hexSheet_;
  THexEditor *hexEditor_;
  TMemo *memo_;
  QMenu *menu_;
  PatternChoice last_;
};
