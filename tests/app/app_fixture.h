#pragma once
// Shared set-up of the main-window tests: a fresh working directory (the
// settings file lives there), captured message boxes, and helpers to write
// and read the settings file.
#include <gtest/gtest.h>
#include <QString>
#include <QTest>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/mainform.h"
#include "settings/formstorage.h"
#include "settings/inifile.h"
#include "support/testdata.h"
#include "widgets/messages.h"

namespace apptest {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousSink_ = widgets::SetMessageSink(
        [this](QWidget *, widgets::MessageKind, const QString &text) { messages.push_back(text); });
  }
  void TearDown() override {
    form.reset();
    widgets::SetMessageSink(std::move(previousSink_));
  }

  // Makes the window (its FormCreate runs) and shows it (the storage's
  // restore runs).
  TMainForm &Start(TMainForm::Options options = {}) {
    form = std::make_unique<TMainForm>(std::move(options));
    form->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    return *form;
  }

  // Stored values written as a run would leave them (the rest at their
  // defaults), plus raw lines appended to the section.
  static void WriteSettings(const std::map<std::string, settings::Variant> &values,
                            const std::string &rawLines = {}) {
    {
      TFormStorage storage;
      for (const auto &[name, value] : values) storage.PutSetting(name, value);
      storage.WriteStoredValues();
    }
    if (!rawLines.empty()) {
      std::ofstream out(TFormStorage::IniFileName, std::ios::app);
      out << rawLines;
    }
  }

  static void WriteRawSettings(const std::string &text) {
    std::ofstream out(TFormStorage::IniFileName, std::ios::trunc);
    out << text;
  }

  // The value of a key of section "TMainForm"; nullopt when absent.
  static std::optional<std::string> Key(const std::string &key) {
    for (const settings::IniEntry &entry : Entries()) {
      if (entry.section == "TMainForm" && entry.key == key) return entry.value;
    }
    return std::nullopt;
  }

  static std::vector<settings::IniEntry> Entries() {
    std::ifstream in(TFormStorage::IniFileName, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return settings::IniFile::ParseText(text);
  }

  // The value a fresh storage reads back for a stored value.
  static std::string StoredText(const std::string &name) {
    TFormStorage storage;
    storage.ReadStoredValues();
    return settings::VarToStr(storage.GetSetting(name));
  }

  testsupport::TempDir dir_;
  testsupport::ScopedCwd cwd_{dir_.path()};
  std::vector<QString> messages;
  std::unique_ptr<TMainForm> form;

 private:
  widgets::MessageSink previousSink_;
};

}  // namespace apptest
