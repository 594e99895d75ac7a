#include "settings/formstorage.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QWidget>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <stdexcept>

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The stored values in table order with their design-time defaults and
// their scramble keys (fixed for the product: files depend on them).
std::vector<TStoredValue> DefaultValues() {
  using settings::ValueKind;
  constexpr ValueKind kText = ValueKind::Text, kInt = ValueKind::Integer,
                      kBool = ValueKind::Boolean;
  // BaudRate and SerialFlow are list texts: their readers take them as text.
  return {
      {"COMPort", std::string("COM1"), "Kp3!vR.port", kText},
      {"BaudRate", int32_t{0}, "b@ud9Q", kText},
      {"PanelSerialWidth", int32_t{200}, "pSw#71", kInt},
      {"PanelUSBSendHeight", int32_t{150}, "uSh$42x", kInt},
      {"PanelSerialSendHeight", int32_t{150}, "sSh%58y", kInt},
      {"SerialFlow", int32_t{0}, "sFl^6z", kText},
      {"USBFlow", false, "uFl&3w", kBool},
      {"USBAutoCheck", false, "uAc*9k", kBool},
      {"USBLoop", false, "uLp(2m", kBool},
      {"SerialAutoCheck", false, "sAc)7n", kBool},
      {"SerialLoop", false, "sLp-4q", kBool},
      {"SerialPageIndex", int32_t{0}, "sPi_8r", kInt},
      {"USBPageIndex", int32_t{0}, "uPi+5t", kInt},
      {"SerialMemo", std::string(), "Halvoric serial memo", kText},
      {"USBMemo", std::string(), "Halvoric USB memo", kText},
      {"USBHexEditor", std::string(), "uHx~0e~Bridge", kText},
      {"SerialHexEditor", std::string(), "sHx=1f=Serial", kText},
      // Added after the first 17, which keep their place: each side's loop
      // interval in milliseconds and whether its loop goes on after a
      // failure.
      {"SerialLoopInterval", int32_t{3000}, "sLi:3s/loop", kInt},
      {"SerialLoopContinue", false, "sLc;go-on", kBool},
      {"USBLoopInterval", int32_t{3000}, "uLi:3s/loop", kInt},
      {"USBLoopContinue", false, "uLc;go-on", kBool},
  };
}

// A key's text as a read of it gives it: at most MaxValueLength characters,
// empty when absent.
std::string Limited(std::string text) {
  if (text.size() > settings::MaxValueLength) text.resize(settings::MaxValueLength);
  return text;
}

std::string TextOf(const settings::IniSection &file, const std::string &key) {
  const std::string *value = file.Find(key);
  return value != nullptr ? Limited(*value) : std::string();
}

// How a value error names what the key takes instead.
std::string DefaultText(const TStoredValue &value) {
  if (const auto *b = std::get_if<bool>(&value.Value)) return *b ? "true" : "false";
  return settings::VariantText(value.Value);
}

const char *KindName(settings::ValueKind kind) {
  return kind == settings::ValueKind::Boolean ? "a Boolean (true, false or a number)"
                                              : "an integer";
}

// A stored text as the message shows it: printable, at most 64 characters.
QString Shown(const std::string &text) {
  QString shown;
  for (size_t i = 0; i < text.size() && i < 64; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    shown += (c >= 0x20 && c < 0x7F) ? QChar(c) : QChar(u'?');
  }
  if (text.size() > 64) shown += QStringLiteral("...");
  return shown;
}

QScreen *ScreenOf(const QWidget *window) {
  QScreen *screen = window != nullptr ? window->screen() : nullptr;
  return screen != nullptr ? screen : QGuiApplication::primaryScreen();
}

int CurrentPixelsPerInch(const QWidget *window) {
  QScreen *screen = ScreenOf(window);
  return screen != nullptr ? static_cast<int>(std::lround(screen->logicalDotsPerInch())) : 96;
}

// Words of a placement text, split at blanks and commas (runs of them count
// as one separator).
std::vector<std::string> Words(const std::string &text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Placement arithmetic is done in 64 bits, so that no stored number (the
// 32-bit limits included) can overflow it.
int64_t WordAsInt(const std::vector<std::string> &words, size_t index, int64_t fallback) {
  if (index >= words.size()) return fallback;
  return settings::ParseIntegerText(words[index]).value_or(fallback);
}

int64_t Clamped(int64_t value, int64_t low, int64_t high) {
  return std::max(low, std::min(value, std::max(low, high)));
}

std::string FourInts(int a, int b, int c, int d) {
  return std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "," +
         std::to_string(d);
}

}  // namespace

TFormStorage::TFormStorage(QObject *parent)
    : QObject(parent), ini_(IniFileName), values_(DefaultValues()), defaults_(values_) {}

TFormStorage::~TFormStorage() = default;

TStoredValue &TFormStorage::Find(std::string_view name) {
  return const_cast<TStoredValue &>(std::as_const(*this).Find(name));
}

const TStoredValue &TFormStorage::Find(std::string_view name) const {
  for (const TStoredValue &value : values_) {
    if (EqualsNoCase(value.Name, name)) return value;
  }
  throw std::out_of_range("TFormStorage: no stored value named \"" + std::string(name) + "\"");
}

settings::Variant TFormStorage::GetSetting(std::string_view name) const { return Find(name).Value; }

void TFormStorage::PutSetting(std::string_view name, settings::Variant value) {
  TStoredValue &stored = Find(name);
  stored.Value = std::move(value);
  given_[static_cast<size_t>(&stored - values_.data())] = true;
}

bool TFormStorage::Given(std::string_view name) const {
  return given_[static_cast<size_t>(&Find(name) - values_.data())];
}

void TFormStorage::ReadStoredValues() { ReadStoredValuesFrom(ini_.ReadSection(Section())); }

// The values are read whole: a memo or hex buffer of any length comes back
// as it was written (the file's format is unchanged; an older file reads
// the same).
void TFormStorage::ReadStoredValuesFrom(const settings::IniSection &file) {
  for (size_t i = 0; i < values_.size(); ++i) {
    TStoredValue &value = values_[i];
    const std::string *stored = file.Find(value.Name);
    if (stored == nullptr) {  // the default: the in-memory value, as text
      value.Value = settings::VariantText(value.Value);
      continue;
    }
    given_[i] = true;
    std::string text = settings::DecodeStoredText(*stored, value.KeyString);
    if (settings::Converts(text, value.Kind)) {
      value.Value = std::move(text);
      continue;
    }
    value.Value = defaults_[i].Value;
    const std::pair<std::string, std::string> error(value.Name, *stored);
    if (std::find(reportedValueErrors_.begin(), reportedValueErrors_.end(), error) !=
        reportedValueErrors_.end())
      continue;
    reportedValueErrors_.push_back(error);
    const QString message =
        QStringLiteral(
            "Invalid variant type conversion: key \"%1\", value \"%2\" in %3\n\n"
            "The value is not %4; %1 takes its default, %5.")
            .arg(QString::fromStdString(value.Name), Shown(*stored),
                 QString::fromLocal8Bit(ini_.FileName().c_str()),
                 QLatin1String(KindName(value.Kind)),
                 QString::fromStdString(DefaultText(defaults_[i])));
    if (OnValueError) {
      OnValueError(message);
    } else {
      QMessageBox::critical(owner_, QGuiApplication::applicationDisplayName(), message);
    }
  }
}

void TFormStorage::WriteStoredValues() {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(values_.size());
  for (const TStoredValue &value : values_) {
    entries.emplace_back(value.Name, settings::EncodeStoredText(settings::VariantText(value.Value),
                                                                value.KeyString));
  }
  Write(std::move(entries));
}

void TFormStorage::Write(Entries entries) {
  if (!batch_) {
    ini_.WriteStrings(Section(), entries);
    return;
  }
  batch_->insert(batch_->end(), std::make_move_iterator(entries.begin()),
                 std::make_move_iterator(entries.end()));
}

void TFormStorage::BeginBatch() {
  if (!batch_) batch_.emplace();
}

void TFormStorage::CommitBatch() {
  if (!batch_) return;
  const Entries entries = std::move(*batch_);
  const bool saves = batchSaves_;
  batch_.reset();
  batchSaves_ = false;
  if (!entries.empty()) ini_.WriteStrings(Section(), entries);
  if (saves) saved_ = true;
}

int32_t TFormStorage::ReadIntegerSetting(std::string_view name, int32_t defaultValue) const {
  const std::string text = ini_.ReadString(Section(), std::string(name), std::string());
  return settings::ParseIntegerText(text).value_or(defaultValue);
}

std::string TFormStorage::ReadString(const std::string &key,
                                     const std::string &defaultValue) const {
  if (batch_) {
    // The last pending write of the key (names compared as the file does).
    const auto same = [&key](const std::pair<std::string, std::string> &entry) {
      return std::equal(entry.first.begin(), entry.first.end(), key.begin(), key.end(),
                        [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                        });
    };
    const auto pending = std::find_if(batch_->rbegin(), batch_->rend(), same);
    if (pending != batch_->rend()) {
      return pending->second.substr(0, settings::MaxValueLength);
    }
  }
  return ini_.ReadString(Section(), key, defaultValue);
}

void TFormStorage::WriteString(const std::string &key, const std::string &value) {
  Write({{key, value}});
}

std::string TFormStorage::Section() const {
  if (!IniSection.isEmpty()) return IniSection.toStdString();
  if (owner_ != nullptr) return owner_->metaObject()->className();
  return "TMainForm";
}

std::string TFormStorage::ScreenSizeSuffix() {
  QScreen *screen = QGuiApplication::primaryScreen();
  const QSize size = screen != nullptr ? screen->size() : QSize(0, 0);
  // Formatted in one step: GCC 12 warns falsely (restrict) on chained
  // std::string concatenation at -O3.
  return QString::asprintf("(%dx%d)", size.width(), size.height()).toStdString();
}

// ---- the owner window ----------------------------------------------------

void TFormStorage::AttachOwner(QWidget *window) {
  if (owner_ != nullptr) owner_->removeEventFilter(this);
  owner_ = window;
  firstShowSeen_ = false;
  if (window != nullptr) window->installEventFilter(this);
}

bool TFormStorage::eventFilter(QObject *watched, QEvent *event) {
  if (watched == owner_ && event->type() == QEvent::Show && !firstShowSeen_) {
    firstShowSeen_ = true;
    try {
      RestoreAtFirstShow();
    } catch (const std::exception &error) {
      const QString message = QString::fromLocal8Bit(error.what());
      if (OnRestoreError) {
        OnRestoreError(message);
      } else {
        QMessageBox::critical(owner_, QGuiApplication::applicationDisplayName(), message);
      }
    }
  }
  return QObject::eventFilter(watched, event);
}

// One read of the file serves the whole restore.
void TFormStorage::RestoreAtFirstShow() {
  if (!Active) return;
  const settings::IniSection file = ini_.ReadSection(Section());
  const std::string *version = file.Find("FormVersion");
  if (version != nullptr && settings::ParseIntegerText(Limited(*version)).value_or(0) < Version)
    return;
  RestorePlacement(file);
  try {
    RestoreActivePage(file);
  } catch (...) {  // a failing page restore is ignored
  }
  ReadStoredValuesFrom(file);
  restored_ = true;
}

void TFormStorage::SaveAtApprovedClose() {
  if (!Active || !restored_) return;
  SaveSweep(false);
}

void TFormStorage::SaveAtDestruction() {
  if (!Active || !restored_ || saved_) return;
  SaveSweep(true);
}

// One save: every key of the sweep in one write of the file, in the order a
// first save lays them out.
void TFormStorage::SaveSweep(bool visible) {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.emplace_back("FormVersion", std::to_string(Version));
  AppendPlacement(entries);
  entries.emplace_back("Visible", visible ? "1" : "0");
  AppendActivePage(entries);
  for (const TStoredValue &value : values_) {
    entries.emplace_back(value.Name, settings::EncodeStoredText(settings::VariantText(value.Value),
                                                                value.KeyString));
  }
  // In a batch the save counts once the batch is written.
  if (batch_) {
    Write(std::move(entries));
    batchSaves_ = true;
    return;
  }
  Write(std::move(entries));
  saved_ = true;
}

// Placement keys on Qt: "Flags" is 0 (no placement flags here); "ShowCmd"
// 1 normal, 2 minimized, 3 maximized, from the window state; "MinMaxPos" is
// "-1,-1,-1,-1", what Windows gives for a window that has no stored icon or
// maximized positions (Qt keeps none); "NormPos" is the normal frame
// rectangle, right and bottom exclusive.
void TFormStorage::AppendPlacement(Entries &entries) const {
  QWidget *window = owner_;
  if (window == nullptr) return;
  const Qt::WindowStates state = window->windowState();
  const int showCmd = state.testFlag(Qt::WindowMinimized)   ? 2
                      : state.testFlag(Qt::WindowMaximized) ? 3
                                                            : 1;
  QRect frame = window->frameGeometry();
  if (state & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) {
    // normalGeometry() is the client rectangle; add the frame around it.
    const QRect client = window->geometry();
    const QRect normal = window->normalGeometry();
    if (normal.isValid()) {
      frame = normal.adjusted(frame.left() - client.left(), frame.top() - client.top(),
                              frame.right() - client.right(), frame.bottom() - client.bottom());
    }
  }
  const std::string suffix = ScreenSizeSuffix();
  const std::string minMax = FourInts(-1, -1, -1, -1);
  const std::string norm = FourInts(frame.left(), frame.top(), frame.left() + frame.width(),
                                    frame.top() + frame.height());
  entries.emplace_back("Flags", "0");
  entries.emplace_back("ShowCmd", std::to_string(showCmd));
  entries.emplace_back("PixelsPerInch", std::to_string(CurrentPixelsPerInch(window)));
  entries.emplace_back("MinMaxPos" + suffix, minMax);
  entries.emplace_back("MinMaxPos", minMax);
  entries.emplace_back("NormPos" + suffix, norm);
  entries.emplace_back("NormPos", norm);
}

// The normal rectangle from "NormPos": its position, and its size when the
// window can be resized and the rectangle is not empty (a fixed window keeps
// its size, and a file written for one restores as before). Any stored numbers
// give a window of at least its minimum size and at most the size of the
// screens' area, placed within reach of that area; whether its title bar is
// on a screen is the owner's to check once it is shown.
void TFormStorage::RestorePlacement(const settings::IniSection &file) {
  QWidget *window = owner_;
  if (window == nullptr) return;
  const std::string suffix = ScreenSizeSuffix();
  auto readPair = [&](const std::string &key) {
    std::string text = TextOf(file, key + suffix);
    if (text.empty()) text = TextOf(file, key);
    return text;
  };
  // "Flags" has no meaning for a Qt window and is not read.
  const std::string minMax = readPair("MinMaxPos");
  const std::string norm = readPair("NormPos");
  const int currentPpi = CurrentPixelsPerInch(window);
  const int storedPpi =
      settings::ParseIntegerText(TextOf(file, "PixelsPerInch")).value_or(currentPpi);
  if ((!minMax.empty() || !norm.empty()) && storedPpi == currentPpi) {
    // Minimized and maximized positions are read for their form only: Qt
    // places minimized and maximized windows itself.
    const QRect frame = window->frameGeometry();
    const std::vector<std::string> words = Words(norm);
    const int64_t left = WordAsInt(words, 0, frame.left());
    const int64_t top = WordAsInt(words, 1, frame.top());
    const int64_t right = WordAsInt(words, 2, int64_t{frame.left()} + frame.width());
    const int64_t bottom = WordAsInt(words, 3, int64_t{frame.top()} + frame.height());
    // The frame's margins around the client area.
    const QSize margins = frame.size() - window->size();
    QRect area;
    for (QScreen *screen : QGuiApplication::screens()) area |= screen->availableGeometry();
    if (area.isEmpty()) area = QRect(0, 0, 1 << 16, 1 << 16);
    QSize size = window->size();
    if (window->minimumSize() != window->maximumSize() && left < right && top < bottom) {
      const QSize low = window->minimumSize();
      const QSize high = window->maximumSize().boundedTo(area.size() - margins);
      size = QSize(
          static_cast<int>(Clamped(right - left - margins.width(), low.width(), high.width())),
          static_cast<int>(Clamped(bottom - top - margins.height(), low.height(), high.height())));
      if (size != window->size()) window->resize(size);
    }
    const QSize outer = size + margins;
    const int x =
        static_cast<int>(Clamped(left, int64_t{area.left()} - outer.width() + 1, area.right()));
    const int y =
        static_cast<int>(Clamped(top, int64_t{area.top()} - outer.height() + 1, area.bottom()));
    // A position equal to the current one is not applied again: before the
    // first show Qt may not know the frame yet, and moving would shift the
    // window by the frame's width.
    if (x != frame.left() || y != frame.top()) window->move(x, y);
  }
  const int showCmd = settings::ParseIntegerText(TextOf(file, "ShowCmd")).value_or(0);
  const Qt::WindowStates state = window->windowState();
  switch (showCmd) {
    case 2:
    case 6:
    case 7:  // shown normal, then minimized
      window->setWindowState((state & ~Qt::WindowMaximized) | Qt::WindowMinimized);
      break;
    case 3:
      window->setWindowState((state & ~Qt::WindowMinimized) | Qt::WindowMaximized);
      break;
    default:
      window->setWindowState(state & ~(Qt::WindowMinimized | Qt::WindowMaximized));
      break;
  }
}

// ---- the shown page ("Sheets.ActivePage") -------------------------------

QTabWidget *TFormStorage::Sheets() const {
  return owner_ != nullptr ? owner_->findChild<QTabWidget *>("Sheets") : nullptr;
}

// The page shown, or "(null)" when none is: a tab widget always has a current
// page, so "no page" is its current page hidden (see RestoreActivePage).
void TFormStorage::AppendActivePage(Entries &entries) const {
  QTabWidget *sheets = Sheets();
  if (sheets == nullptr) return;
  QWidget *page = sheets->currentWidget();
  const bool none = page == nullptr || page->isHidden();
  entries.emplace_back(ActivePageKey, none ? "(null)" : page->objectName().toStdString());
}

// A page whose tab is hidden becomes the current page all the same: its
// contents show and the tab bar shows no selected tab until the user picks
// one. "No page" hides the current page's contents, the tab bar keeps its
// selection, and a click on any tab shows that tab's page again. A name that
// is no page of "Sheets" (a typo, a page of an older version) shows the
// first page whose tab is visible, so the window never opens on nothing by
// mistake.
void TFormStorage::RestoreActivePage(const settings::IniSection &file) {
  QTabWidget *sheets = Sheets();
  if (sheets == nullptr) return;
  std::string text = TextOf(file, ActivePageKey);
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return;
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);

  QWidget *page = nullptr;
  if (!EqualsNoCase(text, "(null)")) {
    // Component names are found without regard to case.
    const QString name = QString::fromStdString(text);
    for (QWidget *child : owner_->findChildren<QWidget *>()) {
      if (child->objectName().compare(name, Qt::CaseInsensitive) == 0) {
        page = child;
        break;
      }
    }
    if (page == nullptr || sheets->indexOf(page) < 0) {
      for (int i = 0; i < sheets->count(); ++i) {
        if (!sheets->isTabVisible(i)) continue;
        sheets->setCurrentIndex(i);
        if (QWidget *shown = sheets->currentWidget(); shown != nullptr && shown->isHidden())
          shown->show();
        return;
      }
      return;
    }
  }
  if (page != nullptr) {
    sheets->setCurrentWidget(page);
    if (page->isHidden()) page->show();
    return;
  }
  if (QWidget *current = sheets->currentWidget()) {
    current->hide();
    QObject::disconnect(noPageConnection_);
    noPageConnection_ =
        connect(sheets->tabBar(), &QTabBar::tabBarClicked, sheets, [sheets](int index) {
          if (index == sheets->currentIndex()) {
            if (QWidget *shown = sheets->currentWidget()) shown->show();
          }
        });
  }
}
