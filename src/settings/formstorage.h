#pragma once
// TFormStorage: the settings storage of the main window. It holds the 17
// stored values and the loop settings after them in memory, reads and writes them (scrambled) in
// its section of the settings file, reads the hand-written integer keys, and saves and restores the
// owner window's placement and the page shown by its "Sheets" tab widget.
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/inifile.h"
#include "settings/storedtext.h"

class QTabWidget;

// One stored value: its key in the file, its value in memory, its own
// scramble key, and what the page that reads it converts it to.
struct TStoredValue {
  std::string Name;
  settings::Variant Value;
  std::string KeyString;
  settings::ValueKind Kind = settings::ValueKind::Text;
};

class TFormStorage : public QObject {
  Q_OBJECT

 public:
  // The settings file, relative to the working directory.
  static constexpr const char *IniFileName = "./Halvoric.ini";
  // The storage's version, written as "FormVersion"; a stored version below
  // it skips the restore at first show.
  static constexpr int Version = 0;
  // Key of the stored property "Sheets.ActivePage".
  static constexpr const char *ActivePageKey = "Sheets_ActivePage";

  explicit TFormStorage(QObject *parent = nullptr);
  ~TFormStorage() override;

  // --- Operations the frames call (main thread only) ---------------------

  // The in-memory value of the stored value `name` (any case). An unknown
  // name is a programming error: std::out_of_range naming it.
  settings::Variant GetSetting(std::string_view name) const;
  void PutSetting(std::string_view name, settings::Variant value);
  // Whether `name` has had a value of its own: read from the file or put
  // since. False at a first start, while it holds its design-time default.
  bool Given(std::string_view name) const;
  // Reloads every stored value from the file (one read), in table order;
  // each becomes the decoded text (a string), whole whatever its length. A
  // key absent from the file keeps its content (now as text). A stored text
  // that does not convert to the value's kind (USBFlow=yes) is reported
  // through OnValueError, once per key and text in a run, and the value
  // takes its design-time default.
  void ReadStoredValues();
  // Writes every stored value, encoded, in table order, in one write of the
  // file. Throws EFormStorageError when the file system refuses.
  void WriteStoredValues();
  // The integer of key `name` of the section; `defaultValue` for an absent
  // key or a text that is no 32-bit integer.
  int32_t ReadIntegerSetting(std::string_view name, int32_t defaultValue) const;

  // The stored values in table order: the 17, then the loop settings.
  const std::vector<TStoredValue> &StoredValues() const { return values_; }

  // Plain access to the storage's section.
  std::string ReadString(const std::string &key, const std::string &defaultValue) const;
  void WriteString(const std::string &key, const std::string &value);

  // Writes between BeginBatch() and CommitBatch() reach the file in one
  // replace at CommitBatch(), as if they had been made one after the other
  // (a ReadString meanwhile gives a key's pending value). The window's close
  // saves so: one replace of the file instead of one per save.
  void BeginBatch();
  // Writes what the batch holds, if anything, and ends the batch, also when
  // the file system refuses (throws EFormStorageError as a write does).
  void CommitBatch();

  // The section: IniSection when set, else the owner's class name
  // ("TMainForm"), and "TMainForm" while there is no owner.
  std::string Section() const;
  // Empty by default, which means the owner's class name.
  QString IniSection;
  // The restore at first show and the saves at close and destruction run
  // only while Active is set.
  bool Active = true;

  // --- The owner window ---------------------------------------------------

  // The window whose placement and "Sheets" page are kept; installs an
  // event filter that runs RestoreAtFirstShow at the window's first show.
  void AttachOwner(QWidget *window);
  QWidget *Owner() const { return owner_; }

  // Restore at first show: "FormVersion" below Version stops here; else
  // placement, "Sheets.ActivePage" (its errors ignored), ReadStoredValues,
  // restored flag.
  void RestoreAtFirstShow();
  // Save after the owner's close was approved, only when restored:
  // "FormVersion", placement, "Visible" 0, the active page, the 17 values
  // (one write of the file), saved flag. Throws EFormStorageError when the
  // file system refuses (the saved flag then stays clear).
  void SaveAtApprovedClose();
  // From the owner's destructor, before its widgets go: when restored and
  // not saved yet, the same save with "Visible" 1. Throws EFormStorageError
  // as above (catch it there: it must not leave a destructor).
  void SaveAtDestruction();

  bool Restored() const { return restored_; }
  bool Saved() const { return saved_; }

  // Called with the message of an error raised by the restore at first show
  // (the restore stops there; the window is shown all the same). Without a
  // handler the message goes to a message box over the owner.
  std::function<void(const QString &message)> OnRestoreError;

  // Called with "Invalid variant type conversion" and the key, the value and
  // the file, below it what the key takes instead. Without a handler the
  // message goes to a message box over the owner.
  std::function<void(const QString &message)> OnValueError;

  // The screen-size suffix of the placement keys: the primary screen's size
  // in pixels, "(1024x768)".
  static std::string ScreenSizeSuffix();

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  using Entries = std::vector<std::pair<std::string, std::string>>;

  TStoredValue &Find(std::string_view name);
  const TStoredValue &Find(std::string_view name) const;
  void SaveSweep(bool visible);
  // One write of the section, or its part of the open batch.
  void Write(Entries entries);
  void AppendPlacement(Entries &entries) const;
  void AppendActivePage(Entries &entries) const;
  void ReadStoredValuesFrom(const settings::IniSection &file);
  void RestorePlacement(const settings::IniSection &file);
  void RestoreActivePage(const settings::IniSection &file);
  QTabWidget *Sheets() const;

  settings::IniFile ini_;
  std::optional<Entries> batch_;
  bool batchSaves_ = false;  // a close or destruction save is in the batch
  std::vector<TStoredValue> values_;
  std::vector<TStoredValue> defaults_;
  std::vector<bool> given_ = std::vector<bool>(values_.size(), false);
  // Key and text of every value error reported in this run.
  std::vector<std::pair<std::string, std::string>> reportedValueErrors_;
  QPointer<QWidget> owner_;
  QMetaObject::Connection noPageConnection_;
  bool restored_ = false;
  bool saved_ = false;
  bool firstShowSeen_ = false;
};
