#include "settings/formstorage.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QWidget>

#include <cmath>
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
  return {
      {"COMPort", std::string("COM1"), "Kp3!vR.port"},
      {"BaudRate", int32_t{0}, "b@ud9Q"},
      {"PanelSerialWidth", int32_t{200}, "pSw#71"},
      {"PanelUSBSendHeight", int32_t{150}, "uSh$42x"},
      {"PanelSerialSendHeight", int32_t{150}, "sSh%58y"},
      {"SerialFlow", int32_t{0}, "sFl^6z"},
      {"USBFlow", false, "uFl&3w"},
      {"USBAutoCheck", false, "uAc*9k"},
      {"USBLoop", false, "uLp(2m"},
      {"SerialAutoCheck", false, "sAc)7n"},
      {"SerialLoop", false, "sLp-4q"},
      {"SerialPageIndex", int32_t{0}, "sPi_8r"},
      {"USBPageIndex", int32_t{0}, "uPi+5t"},
      {"SerialMemo", std::string(), "Halvoric serial memo"},
      {"USBMemo", std::string(), "Halvoric USB memo"},
      {"USBHexEditor", std::string(), "uHx~0e~Bridge"},
      {"SerialHexEditor", std::string(), "sHx=1f=Serial"},
  };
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

int WordAsInt(const std::vector<std::string> &words, size_t index, int fallback) {
  if (index >= words.size()) return fallback;
  return settings::ParseIntegerText(words[index]).value_or(fallback);
}

std::string FourInts(int a, int b, int c, int d) {
  return std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "," +
         std::to_string(d);
}

}  // namespace

TFormStorage::TFormStorage(QObject *parent)
    : QObject(parent), ini_(IniFileName), values_(DefaultValues()) {}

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
  Find(name).Value = std::move(value);
}

void TFormStorage::ReadStoredValues() {
  const std::string section = Section();
  for (TStoredValue &value : values_) {
    const std::string fallback =
        settings::EncodeStoredText(settings::VariantText(value.Value), value.KeyString);
    value.Value =
        settings::DecodeStoredText(ini_.ReadString(section, value.Name, fallback), value.KeyString);
  }
}

void TFormStorage::WriteStoredValues() {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(values_.size());
  for (const TStoredValue &value : values_) {
    entries.emplace_back(value.Name, settings::EncodeStoredText(settings::VariantText(value.Value),
                                                                value.KeyString));
  }
  ini_.WriteStrings(Section(), entries);
}

int32_t TFormStorage::ReadIntegerSetting(std::string_view name, int32_t defaultValue) const {
  const std::string text = ini_.ReadString(Section(), std::string(name), std::string());
  return settings::ParseIntegerText(text).value_or(defaultValue);
}

std::string TFormStorage::ReadString(const std::string &key,
                                     const std::string &defaultValue) const {
  return ini_.ReadString(Section(), key, defaultValue);
}

void TFormStorage::WriteString(const std::string &key, const std::string &value) {
  ini_.WriteString(Section(), key, value);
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

void TFormStorage::RestoreAtFirstShow() {
  if (!Active) return;
  if (ReadIntegerSetting("FormVersion", 0) < Version) return;
  RestorePlacement();
  try {
    RestoreActivePage();
  } catch (...) {  // a failing page restore is ignored
  }
  ReadStoredValues();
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
  ini_.WriteStrings(Section(), entries);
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

void TFormStorage::RestorePlacement() {
  QWidget *window = owner_;
  if (window == nullptr) return;
  const std::string suffix = ScreenSizeSuffix();
  auto readPair = [&](const std::string &key) {
    std::string text = ini_.ReadString(Section(), key + suffix, std::string());
    if (text.empty()) text = ini_.ReadString(Section(), key, std::string());
    return text;
  };
  // "Flags" has no meaning for a Qt window and is not read.
  const std::string minMax = readPair("MinMaxPos");
  const std::string norm = readPair("NormPos");
  const int currentPpi = CurrentPixelsPerInch(window);
  const int storedPpi = ReadIntegerSetting("PixelsPerInch", currentPpi);
  if ((!minMax.empty() || !norm.empty()) && storedPpi == currentPpi) {
    // Minimized and maximized positions are read for their form only: Qt
    // places minimized and maximized windows itself.
    const QRect frame = window->frameGeometry();
    const std::vector<std::string> words = Words(norm);
    const int left = WordAsInt(words, 0, frame.left());
    const int top = WordAsInt(words, 1, frame.top());
    // The window keeps its size; only its position comes from the file. A
    // position equal to the current one is not applied again: before the
    // first show Qt may not know the frame yet, and moving would shift the
    // window by the frame's width.
    const int right = left + frame.width();
    if (left < right && (left != frame.left() || top != frame.top())) window->move(left, top);
  }
  const int showCmd = ReadIntegerSetting("ShowCmd", 0);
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
// selection, and a click on any tab shows that tab's page again.
void TFormStorage::RestoreActivePage() {
  QTabWidget *sheets = Sheets();
  if (sheets == nullptr) return;
  std::string text = ini_.ReadString(Section(), ActivePageKey, std::string());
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
    if (page != nullptr && sheets->indexOf(page) < 0) return;  // not a page of Sheets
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
