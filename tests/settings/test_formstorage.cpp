// The settings storage: the 17 stored values (and the loop settings after
// them) with their defaults, their round trip through the file, the
// hand-written integer keys, and the placement and shown page kept for the
// owner window.
#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "settings/formstorage.h"
#include "support/testdata.h"

namespace fs = std::filesystem;
using settings::Variant;

// A stand-in for the main window: its class name gives the section; it has
// the "Sheets" tab widget with the two pages and a fixed size, or a
// minimum size when resizable.
class TMainForm : public QMainWindow {
  Q_OBJECT

 public:
  // The order matters to the tests: the pages get their object names, the window its size and its
  // position (10, 20), and only then is the storage attached. The placement tests take (10, 20) as
  // the sign that nothing was restored, so changing it means changing their tables too.
  explicit TMainForm(bool resizable = false) {
    Sheets = new QTabWidget(this);
    Sheets->setObjectName("Sheets");
    DevicesSheet = new QWidget;
    DevicesSheet->setObjectName("DevicesSheet");
    TransferSheet = new QWidget;
    TransferSheet->setObjectName("TransferSheet");
    // The captions differ from the object names on purpose of the checks: the file records the
    // page as "DevicesSheet" or "TransferSheet", not by its caption with the ampersand.
    Sheets->addTab(DevicesSheet, "Devices &selection");
    Sheets->addTab(TransferSheet, "Data &Transfers");
    // A named child inside a page that is not a page itself. The shown-page test stores "Label1"
    // to check that such a name does not select anything.
    auto *label = new QLabel("x", DevicesSheet);
    label->setObjectName("Label1");
    setCentralWidget(Sheets);
    if (resizable) {
      setMinimumSize(300, 200);
      resize(300, 200);
    } else {
      setFixedSize(300, 200);
    }
    move(10, 20);
    Storage.AttachOwner(this);
  }

  // As a member, the storage is destroyed before the QMainWindow base deletes its child widgets,
  // so the tab widget and pages still exist while the storage goes away.
  TFormStorage Storage;
  QTabWidget *Sheets;
  QWidget *DevicesSheet;
  QWidget *TransferSheet;
};

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Finds a value by its exact spelling, unlike GetSetting, which ignores case. The reference points
// into the list of the given storage, so that storage must outlive it. An unknown name throws
// instead of returning a placeholder.
const TStoredValue &Item(const TFormStorage &storage, const std::string &name) {
  for (const TStoredValue &value : storage.StoredValues()) {
    if (value.Name == name) return value;
  }
  throw std::out_of_range(name);
}

// Doubles as a type check: std::get throws std::bad_variant_access if the value still holds an
// integer or a bool instead of text.
std::string Str(const Variant &value) { return std::get<std::string>(value); }

// Gives each test an empty directory and makes it the current one, because the storage works with
// the relative path "./Halvoric.ini". The member order is needed: cwd_ and file_ are built from
// dir_, and destruction in reverse order ends cwd_ before dir_.
class FormStorageTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  testsupport::ScopedCwd cwd_{dir_.path()};
  fs::path file_ = dir_.path() / "Halvoric.ini";

  // Parses the file anew on each call, so a test sees what is on disk now. Stored values come back
  // still encoded.
  std::vector<settings::IniEntry> Entries() const {
    return settings::IniFile::ParseText(ReadFile(file_));
  }
  // Returns the first entry with this exact key, whatever its section. The marker text keeps an
  // absent key apart from one that is present but empty.
  std::string Value(const std::string &key) const {
    for (const auto &entry : Entries()) {
      if (entry.key == key) return entry.value;
    }
    return "<absent>";
  }
  // The stored-value line of a hand-written file.
  static std::string Encoded(const TFormStorage &storage, const std::string &name,
                             const std::string &text) {
    // Encodes with the value's own key string, so the line looks like one that a save writes. The
    // storage only supplies that key, which is why a separate probe instance will do for a file
    // that another instance reads.
    return name + "=" + settings::EncodeStoredText(text, Item(storage, name).KeyString) + "\n";
  }
};

}  // namespace

TEST_F(FormStorageTest, SeventeenValuesWithTheirDefaults) {
  TFormStorage storage;
  // Both the order and the type count. Comparing variants compares the held alternative first, so
  // int32_t{0} for SerialFlow does not equal the false of USBFlow.
  const std::vector<std::pair<std::string, Variant>> expected = {
      {"COMPort", std::string("COM1")},
      {"BaudRate", int32_t{0}},
      {"PanelSerialWidth", int32_t{200}},
      {"PanelUSBSendHeight", int32_t{150}},
      {"PanelSerialSendHeight", int32_t{150}},
      {"SerialFlow", int32_t{0}},
      {"USBFlow", false},
      {"USBAutoCheck", false},
      {"USBLoop", false},
      {"SerialAutoCheck", false},
      {"SerialLoop", false},
      {"SerialPageIndex", int32_t{0}},
      {"USBPageIndex", int32_t{0}},
      {"SerialMemo", std::string()},
      {"USBMemo", std::string()},
      {"USBHexEditor", std::string()},
      {"SerialHexEditor", std::string()},
      // The loop settings come after the 17.
      {"SerialLoopInterval", int32_t{3000}},
      {"SerialLoopContinue", false},
      {"USBLoopInterval", int32_t{3000}},
      {"USBLoopContinue", false}};
  const auto &values = storage.StoredValues();
  // Has to stop the test on a mismatch, since the loop below indexes expected with positions from
  // values.
  ASSERT_EQ(values.size(), expected.size());
  std::set<std::string> keys;
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].Name, expected[i].first);
    EXPECT_EQ(values[i].Value, expected[i].second) << values[i].Name;
    EXPECT_FALSE(values[i].KeyString.empty());
    for (char c : values[i].KeyString) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << values[i].Name;
    keys.insert(values[i].KeyString);
  }
  // The set drops duplicates, so two values sharing a key string would make it smaller than the
  // list.
  EXPECT_EQ(keys.size(), values.size()) << "every value has its own key string";
  EXPECT_EQ(storage.Section(), "TMainForm");
}

// The key strings are part of the file format: a file an earlier build
// wrote must read back the same with every later one.
TEST_F(FormStorageTest, AFileWrittenByAnEarlierBuildReadsBack) {
  struct Line {
    const char *key, *hex;
    // A std::string and not a char pointer, because the SerialHexEditor text starts with a zero
    // byte and needs its length given.
    std::string text;
  };
  // Two hex digits stand for one byte, which is the text byte XORed with the key byte at that
  // position. For BaudRate the first pair is 0x53 and the key starts with 'b' (0x62), so 0x53 ^
  // 0x62 = 0x31, the digit '1' of "19200". Booleans are stored as "-1" and "0". Changing a key
  // string breaks its row here.
  const Line lines[] = {
      {"COMPort", "083f7e12", "COM3"},
      {"BaudRate", "5379475409", "19200"},
      {"PanelSerialWidth", "426647", "250"},
      {"PanelUSBSendHeight", "446158", "120"},
      {"PanelSerialSendHeight", "426b58", "180"},
      {"SerialFlow", "21123f71752e20", "RTS/CTS"},
      {"USBFlow", "5877", "-1"},
      {"USBAutoCheck", "5870", "-1"},
      {"USBLoop", "45", "0"},
      {"SerialAutoCheck", "5e70", "-1"},
      {"SerialLoop", "43", "0"},
      {"SerialPageIndex", "42", "1"},
      {"USBPageIndex", "44", "1"},
      {"SerialMemo", "0004001a00520b1149170217", "Hello bridge"},
      {"USBMemo", "0935617c", "AT\r\n"},
      {"USBHexEditor", "744a87", "\x01\x02\xff"},
      {"SerialHexEditor", "7337", std::string("\x00\x7f", 2)},
  };
  std::string content = "[TMainForm]\n";
  for (const Line &line : lines) content += std::string(line.key) + "=" + line.hex + "\n";
  WriteFile(file_, content);
  TFormStorage storage;
  storage.ReadStoredValues();
  for (const Line &line : lines) {
    // The comparison is with text even for numbers and booleans, since a reload leaves the stored
    // text in the value and converts nothing.
    EXPECT_EQ(storage.GetSetting(line.key), Variant(line.text)) << line.key;
  }
}

TEST_F(FormStorageTest, NamesAreFoundWithoutRegardToCase) {
  TFormStorage storage;
  storage.PutSetting("serialmemo", std::string("abc"));
  EXPECT_EQ(storage.GetSetting("SERIALMEMO"), Variant(std::string("abc")));
  // Caught by hand because the message is checked too: it has to name the value that was asked
  // for.
  try {
    storage.GetSetting("NoSuchValue");
    FAIL() << "no error";
  } catch (const std::out_of_range &error) {
    EXPECT_NE(std::string(error.what()).find("NoSuchValue"), std::string::npos);
  }
  // Putting an unknown name throws as well, so a misspelt name cannot add a new value to the list.
  EXPECT_THROW(storage.PutSetting("Bogus", int32_t{1}), std::out_of_range);
}

TEST_F(FormStorageTest, EveryByteValueSurvivesASaveAndAReload) {
  std::string bytes;
  // Covers zero, CR, LF and the bytes above 0x7F, which would break a line-based file if they were
  // written raw.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  {
    TFormStorage storage;
    // The length is given because the literal begins with a zero byte; without it the string would
    // be empty.
    storage.PutSetting("SerialHexEditor", std::string("\x00\x0D\x0A\xFF", 4));
    storage.PutSetting("USBMemo", bytes);
    storage.PutSetting("SerialMemo", bytes + bytes);
    storage.PutSetting("USBFlow", true);
    storage.PutSetting("PanelSerialWidth", int32_t{-7});
    storage.WriteStoredValues();
  }
  for (const auto &entry : Entries()) {
    EXPECT_EQ(entry.section, "TMainForm");
    // A byte takes two digits, so an odd length would mean a cut value. Plain lower-case hex also
    // keeps line breaks and zero bytes out of the file.
    EXPECT_EQ(entry.value.size() % 2, 0u) << entry.key;
    EXPECT_EQ(entry.value.find_first_not_of("0123456789abcdef"), std::string::npos) << entry.key;
  }
  // A storage without an owner window writes no placement keys, so the stored values are the whole
  // file.
  EXPECT_EQ(Entries().size(), 21u);  // the 17 and the 4 loop settings
  // A fresh instance, so what is read below can only come from the file and not from values left
  // in memory.
  TFormStorage storage;
  storage.ReadStoredValues();
  EXPECT_EQ(Str(storage.GetSetting("SerialHexEditor")), std::string("\x00\x0D\x0A\xFF", 4));
  EXPECT_EQ(Str(storage.GetSetting("USBMemo")), bytes);
  EXPECT_EQ(Str(storage.GetSetting("SerialMemo")), bytes + bytes);
  // After a reload every value is text, in its text form.
  EXPECT_EQ(Str(storage.GetSetting("USBFlow")), "-1");
  EXPECT_EQ(Str(storage.GetSetting("PanelSerialWidth")), "-7");
  EXPECT_EQ(Str(storage.GetSetting("USBLoop")), "0");
  // Callers that need a number or a flag convert the text themselves: "-7" gives -7 and "-1" gives
  // true.
  EXPECT_EQ(settings::VarToInt(storage.GetSetting("PanelSerialWidth")), -7);
  EXPECT_TRUE(settings::VarToBool(storage.GetSetting("USBFlow")));
}

// Send buffers come back whole, however long, after a save and a reload and
// as an absent key's default; nothing is cut at 1023 bytes any more.
TEST_F(FormStorageTest, BuffersOfAnyLengthComeBackWhole) {
  // The first two sizes lie on either side of the 1023-byte limit, and the last is 1 MiB.
  for (const size_t size : {size_t{1023}, size_t{1024}, size_t{2500}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string memo;
    // Multiplying by 7 runs through the 256 byte values once per block, and i / 256 shifts each
    // block by one: byte 0 is 0, while byte 256 is 1792 + 1, which is 1 modulo 256. Lost or
    // swapped blocks therefore show up as a difference.
    for (size_t i = 0; i < size; ++i) memo.push_back(static_cast<char>(i * 7 + i / 256));
    // Each round needs the key to be absent at its first read; the file from the round before
    // would otherwise supply a shorter buffer.
    fs::remove(file_);
    TFormStorage storage;
    storage.PutSetting("USBHexEditor", memo);
    storage.ReadStoredValues();  // absent key: the in-memory value is the default
    // Compared inside EXPECT_TRUE so that a failure does not print up to a megabyte of binary
    // data.
    EXPECT_TRUE(Str(storage.GetSetting("USBHexEditor")) == memo);
    storage.PutSetting("SerialMemo", memo);
    storage.WriteStoredValues();
    EXPECT_EQ(Value("SerialMemo").size(), 2 * size);
    TFormStorage restarted;
    restarted.ReadStoredValues();
    EXPECT_TRUE(Str(restarted.GetSetting("SerialMemo")) == memo);
    EXPECT_TRUE(Str(restarted.GetSetting("USBHexEditor")) == memo);
  }
}

// A stored text that does not convert to what its page needs is reported
// with the key, the text and the file, once per run, and the key takes its
// design-time default; the other values load as usual.
TEST_F(FormStorageTest, AValueThatDoesNotConvertTakesItsDefaultAndIsReportedOnce) {
  TFormStorage probe;
  struct Case {
    const char *key, *stored;  // as written in the file (not encoded)
    Variant expected;
    const char *defaultText;
  } cases[] = {
      {"USBFlow", "yes", false, "false"},
      {"SerialLoop", "", false, "false"},
      {"PanelSerialWidth", "zz", int32_t{200}, "200"},
      {"USBPageIndex", "", int32_t{0}, "0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    WriteFile(file_, std::string("[TMainForm]\n") + c.key + "=" + c.stored + "\n" +
                         Encoded(probe, "COMPort", "COM7"));
    std::vector<QString> messages;
    TFormStorage storage;
    storage.OnValueError = [&messages](const QString &message) { messages.push_back(message); };
    // Puts something other than the default first, true for the booleans and 77 for the integers.
    // The check then shows that a bad text brings back the design-time default, whereas an absent
    // key would keep the value in memory.
    storage.PutSetting(c.key, c.expected == Variant(false) ? Variant(true) : Variant(int32_t{77}));
    storage.ReadStoredValues();
    storage.ReadStoredValues();  // start-up reads the file more than once
    // The default comes back in its own type, a bool or an integer, not as text like values read
    // normally.
    EXPECT_EQ(storage.GetSetting(c.key), c.expected);
    EXPECT_EQ(storage.GetSetting("COMPort"), Variant(std::string("COM7")));
    // Two reads of the same bad text give one message. The test must stop here on a mismatch
    // because messages[0] is used next.
    ASSERT_EQ(messages.size(), 1u);
    // The message quotes the text as it stands in the file, not the decoded bytes, so the user can
    // find it there.
    const QString expected =
        QStringLiteral(
            "Invalid variant type conversion: key \"%1\", value \"%2\" in ./Halvoric.ini")
            .arg(QLatin1String(c.key), QLatin1String(c.stored));
    EXPECT_TRUE(messages[0].startsWith(expected + "\n\n")) << messages[0].toStdString();
    EXPECT_TRUE(messages[0].endsWith(QStringLiteral("takes its default, %1.").arg(c.defaultText)))
        << messages[0].toStdString();
    // A different text of the same key is news again.
    WriteFile(file_, std::string("[TMainForm]\n") + c.key + "=q\n");
    storage.ReadStoredValues();
    EXPECT_EQ(messages.size(), 2u);
  }
  // Texts stay texts whatever they hold; convertible texts are no error.
  WriteFile(file_, "[TMainForm]\nBaudRate=zz\nSerialFlow=\nCOMPort=q\n" +
                       Encoded(probe, "USBFlow", "true") + Encoded(probe, "USBLoop", "-1") +
                       Encoded(probe, "PanelUSBSendHeight", "$40"));
  // BaudRate and SerialFlow have integer defaults, yet they count as texts here, so content that
  // is not a number raises no report. USBFlow, USBLoop and PanelUSBSendHeight do need converting,
  // and "true", "-1" and "$40" are accepted for that.
  TFormStorage storage;
  bool reported = false;
  storage.OnValueError = [&reported](const QString &) { reported = true; };
  storage.ReadStoredValues();
  EXPECT_FALSE(reported);
  // The pair "zz" is not hex and counts as the byte 0x20; XORed with the key's first byte 0x62 it
  // gives 0x42, the letter B.
  EXPECT_EQ(storage.GetSetting("BaudRate"), Variant(std::string("B")));  // 0x20 ^ 'b'
  // A convertible text is kept as written and is not rewritten to "-1".
  EXPECT_EQ(storage.GetSetting("USBFlow"), Variant(std::string("true")));
}

// Separates two cases: an absent key keeps the value in memory, turned into text (false becomes
// "0"), while a key that is present but empty replaces it with the empty text.
TEST_F(FormStorageTest, AbsentKeysKeepTheirContentAsText) {
  WriteFile(file_, "[TMainForm]\nUSBMemo=\n");
  TFormStorage storage;
  storage.PutSetting("SerialMemo", std::string("typed"));
  storage.ReadStoredValues();
  EXPECT_EQ(storage.GetSetting("COMPort"), Variant(std::string("COM1")));
  EXPECT_EQ(storage.GetSetting("BaudRate"), Variant(std::string("0")));
  EXPECT_EQ(storage.GetSetting("PanelUSBSendHeight"), Variant(std::string("150")));
  EXPECT_EQ(storage.GetSetting("SerialLoop"), Variant(std::string("0")));
  EXPECT_EQ(storage.GetSetting("SerialMemo"), Variant(std::string("typed")));
  EXPECT_EQ(storage.GetSetting("USBMemo"), Variant(std::string()));  // present, empty
  // The empty text is valid for a memo but has no boolean meaning, so converting it throws instead
  // of giving false.
  EXPECT_THROW(settings::VarToBool(storage.GetSetting("USBMemo")), settings::EVariantError);
}

// What a device change does: the page puts its state, the next attach
// reloads; a file written earlier wins, a missing file keeps what was put.
TEST_F(FormStorageTest, AReloadBringsBackTheFileNotThePutState) {
  TFormStorage storage;
  storage.PutSetting("PanelSerialWidth", int32_t{333});
  storage.ReadStoredValues();
  EXPECT_EQ(settings::VarToInt(storage.GetSetting("PanelSerialWidth")), 333);
  storage.WriteStoredValues();
  // This value is only in memory and is not written, so the next read drops it in favour of the
  // 333 in the file.
  storage.PutSetting("PanelSerialWidth", int32_t{444});
  storage.ReadStoredValues();
  EXPECT_EQ(settings::VarToInt(storage.GetSetting("PanelSerialWidth")), 333);
}

TEST_F(FormStorageTest, HandEditedStoredTextsDecodeAsSpecified) {
  TFormStorage storage;
  const std::string key = Item(storage, "SerialMemo").KeyString;
  const std::string hex = settings::EncodeStoredText("AB", key);
  // SerialMemo gets four valid digits and a stray fifth. USBMemo gets a pair that is not hex,
  // followed by the first pair of the other value, which was encoded with a different key.
  WriteFile(file_, "[TMainForm]\nSerialMemo=" + hex + "7\nUSBMemo=zz" + hex.substr(0, 2) + "\n");
  storage.ReadStoredValues();
  EXPECT_EQ(Str(storage.GetSetting("SerialMemo")), "AB");  // odd length: last digit dropped
  const std::string usbKey = Item(storage, "USBMemo").KeyString;
  std::string expected;
  // The bad pair decodes as 0x20 and still uses up the first key byte, so the pair after it is
  // decoded with the second one.
  expected.push_back(static_cast<char>(0x20 ^ usbKey[0]));
  // The second pair holds 'A' ^ key[0] from SerialMemo's key; decoding it as USBMemo applies
  // usbKey[1] on top of that.
  expected.push_back(static_cast<char>(('A' ^ key[0]) ^ usbKey[1]));
  EXPECT_EQ(Str(storage.GetSetting("USBMemo")), expected);
}

TEST_F(FormStorageTest, IntegerKeysWrittenByHand) {
  // These keys are plain text, not encoded. Decimal, "0x" and "$" forms, a minus sign and a
  // leading blank are accepted. Anything else gives the default, including "0x" without digits and
  // 2147483648, which is one more than a 32-bit integer can hold.
  struct Case {
    const char *text;  // nullptr: the key is absent
    int32_t expected;
  } cases[] = {{"1", 1},          {"0x1", 1},   {"$1", 1},  {"2", 2},   {"yes", 0},
               {nullptr, 0},      {"300", 300}, {"abc", 0}, {"-5", -5}, {"0x", 0},
               {"2147483648", 0}, {" 7", 7},    {"", 0}};
  TFormStorage storage;
  for (const Case &c : cases) {
    // Section and key are written in lower case here while the code asks for "Log", so the lookup
    // has to ignore case in both.
    WriteFile(file_, c.text ? std::string("[tmainform]\nlog=") + c.text + "\n" : "[TMainForm]\n");
    EXPECT_EQ(storage.ReadIntegerSetting("Log", 0), c.expected) << (c.text ? c.text : "absent");
  }
  WriteFile(file_, "[TMainForm]\nBufferLimit=abc\n");
  // A default other than zero proves that a bad text yields the caller's default, which the table
  // above cannot tell from a plain 0.
  EXPECT_EQ(storage.ReadIntegerSetting("BufferLimit", 40), 40);
  EXPECT_EQ(storage.ReadIntegerSetting("BufferHIDDriver", 1000), 1000);
}

// ---- the owner window --------------------------------------------------

TEST_F(FormStorageTest, AFirstSaveLaysOutEveryKeyInOrder) {
  TMainForm form;
  form.show();
  // The restore runs at show and counts as done even when there is no file. A save does nothing
  // before that, so the rest of the test depends on it.
  ASSERT_TRUE(form.Storage.Restored());
  form.move(120, 80);
  form.Storage.SaveAtApprovedClose();
  EXPECT_TRUE(form.Storage.Saved());
  const std::string suffix = TFormStorage::ScreenSizeSuffix();
  const QSize screen = QGuiApplication::primaryScreen()->size();
  EXPECT_EQ(suffix,
            "(" + std::to_string(screen.width()) + "x" + std::to_string(screen.height()) + ")");
  // The position is stored as left, top, right and bottom of the frame, with right = left + width.
  // QRect::right() would be one less. A 300 by 200 frame without borders at (120, 80) gives
  // "120,80,420,280".
  const QRect frame = form.frameGeometry();
  const std::string norm =
      "120,80," + std::to_string(120 + frame.width()) + "," + std::to_string(80 + frame.height());
  const int ppi = static_cast<int>(std::lround(form.screen()->logicalDotsPerInch()));
  // Each position is written twice, once with the screen size in its key and once plain; the plain
  // one serves when the file is read on a screen of another size. The placement and the shown page
  // come before the stored values.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"FormVersion", "0"},
      {"Flags", "0"},
      {"ShowCmd", "1"},
      {"PixelsPerInch", std::to_string(ppi)},
      {"MinMaxPos" + suffix, "-1,-1,-1,-1"},
      {"MinMaxPos", "-1,-1,-1,-1"},
      {"NormPos" + suffix, norm},
      {"NormPos", norm},
      {"Visible", "0"},
      {"Sheets_ActivePage", "DevicesSheet"}};
  for (const TStoredValue &value : form.Storage.StoredValues()) {
    expected.emplace_back(value.Name, settings::EncodeStoredText(settings::VariantText(value.Value),
                                                                 value.KeyString));
  }
  std::vector<std::pair<std::string, std::string>> actual;
  for (const auto &entry : Entries()) {
    EXPECT_EQ(entry.section, "TMainForm");
    actual.emplace_back(entry.key, entry.value);
  }
  EXPECT_EQ(actual, expected);
  // Saved once: the destruction save does not run again.
  const std::string before = ReadFile(file_);
  // Saved() is already set, so this call leaves the file alone. Otherwise it would run with the
  // window still showing and could turn "Visible" into "1".
  form.Storage.SaveAtDestruction();
  EXPECT_EQ(ReadFile(file_), before);
}

TEST_F(FormStorageTest, VisibleIsOneAfterADestructionWithoutClose) {
  {
    TMainForm form;
    form.show();
    // Saves while the window is still shown and no close was approved, which is what makes
    // "Visible" 1.
    form.Storage.SaveAtDestruction();
  }
  EXPECT_EQ(Value("Visible"), "1");
  EXPECT_EQ(Value("FormVersion"), "0");
  TMainForm form;
  form.show();
  form.Storage.SaveAtApprovedClose();
  EXPECT_EQ(Value("Visible"), "0");
}

TEST_F(FormStorageTest, PlacementComesBackAtTheNextStart) {
  {
    TMainForm form;
    form.show();
    form.move(150, 90);
    form.Storage.SaveAtApprovedClose();
  }
  TMainForm form;
  form.show();
  // Compares the frame's corner and not the client area's, so a title bar cannot push the window
  // further at each start.
  EXPECT_EQ(form.frameGeometry().topLeft(), QPoint(150, 90));
  EXPECT_EQ(form.size(), QSize(300, 200)) << "the window keeps its size";
}

TEST_F(FormStorageTest, PositionRules) {
  const std::string suffix = TFormStorage::ScreenSizeSuffix();
  TFormStorage probe;
  const int ppi =
      static_cast<int>(std::lround(QGuiApplication::primaryScreen()->logicalDotsPerInch()));
  const std::string samePpi = "PixelsPerInch=" + std::to_string(ppi) + "\n";
  // The window has a fixed size, so only the first two numbers of a rectangle matter and "1,1"
  // will do for the rest. The key with the current screen size wins over the plain one, a key for
  // another screen size is ignored, and a different pixels-per-inch value drops the position
  // altogether.
  struct Case {
    const char *name;
    std::string keys;
    QPoint expected;  // (10, 20): not moved
  } cases[] = {
      {"current suffix",
       samePpi + "NormPos" + suffix + "=200,100,700,600\nNormPos=1,2,3,4\n",
       {200, 100}},
      {"foreign suffix falls back to the plain key",
       samePpi + "NormPos(1024x768)=300,200,800,700\nNormPos=150,110,650,610\n",
       {150, 110}},
      {"foreign suffix only", samePpi + "NormPos(1024x768)=300,200,800,700\n", {10, 20}},
      {"other pixels per inch",
       "PixelsPerInch=" + std::to_string(ppi + 24) + "\nNormPos=150,110,1,1\n",
       {10, 20}},
      {"no pixels per inch key counts as the current one", "NormPos=60,70,1,1\n", {60, 70}},
      {"minimized/maximized text alone keeps the position",
       samePpi + "MinMaxPos=-1,-1,-1,-1\n",
       {10, 20}},
      {"missing and bad words keep the current position", samePpi + "NormPos=,x\n", {10, 20}},
      {"words split at blanks and commas", samePpi + "NormPos= 40 ,, 50\n", {40, 50}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(file_, "[TMainForm]\n" + c.keys);
    TMainForm form;
    form.show();
    EXPECT_EQ(form.frameGeometry().topLeft(), c.expected);
  }
}

// A resizable window takes its size from "NormPos" too. Whatever numbers the
// file holds (the 32-bit limits, empty or inverted rectangles), the window
// is at least its minimum size, at most the screens' area, and reachable.
TEST_F(FormStorageTest, AResizableWindowRestoresItsSizeWithinTheScreen) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const std::string max = "2147483647", min = "-2147483648";
  // A size is right minus left and bottom minus top: "40,50,540,450" gives 500 by 400. Between the
  // two 32-bit limits the difference is 4294967295, which does not fit in 32 bits, so it has to be
  // capped at the screen and not wrap round. {0, 0} stands for the minimum size, which is also the
  // size the window starts with.
  struct Case {
    const char *name;
    std::string normPos;
    QSize expected;  // of the frame, before the limits
  } cases[] = {
      {"size and position", "40,50,540,450", {500, 400}},
      {"smaller than the minimum", "40,50,41,51", {0, 0}},
      {"empty or inverted: the size stays", "40,50,40,10", {0, 0}},
      {"larger than the screen", "0,0,100000,100000", area.size()},
      {"the limits", min + "," + min + "," + max + "," + max, area.size()},
      {"at the far end", max + "," + max + "," + max + "," + max, {0, 0}},
      {"left at the limit", max + ",0," + min + ",600", {0, 0}},
      {"far away", "-40000,-40000,-39000,-39500", {1000, 500}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(file_, "[TMainForm]\nNormPos=" + c.normPos + "\n");
    TMainForm form(true);
    form.show();
    // The file describes the frame while minimumSize() is about the client area, so the difference
    // is added before comparing. It is taken after show, when the frame exists.
    const QSize margins = form.frameGeometry().size() - form.size();
    // The minimum is applied last, so it wins over the screen's area if the two conflict.
    const QSize expected =
        c.expected.boundedTo(area.size()).expandedTo(form.minimumSize() + margins);
    EXPECT_EQ(form.frameGeometry().size(), expected);
    // Part of the frame must lie on the screen even for positions such as -40000, so that the user
    // can still reach the window.
    EXPECT_TRUE(form.frameGeometry().intersects(area))
        << form.frameGeometry().x() << "," << form.frameGeometry().y();
  }
  // A file written for the fixed window restores it as before.
  WriteFile(file_, "[TMainForm]\nNormPos=150,110,450,310\n");
  TMainForm fixed;
  fixed.show();
  EXPECT_EQ(fixed.size(), QSize(300, 200));
  EXPECT_EQ(fixed.frameGeometry().topLeft(), QPoint(150, 110));
}

TEST_F(FormStorageTest, ShowStates) {
  // Several numbers lead to one state and are saved back as one: 2, 6 and 7 become minimized and
  // "2", 3 stays "3", and the remaining texts, including one that is not a number, become normal
  // and "1".
  struct Case {
    const char *text;
    Qt::WindowState expected;
    const char *saved;
  } cases[] = {{"2", Qt::WindowMinimized, "2"}, {"6", Qt::WindowMinimized, "2"},
               {"7", Qt::WindowMinimized, "2"}, {"3", Qt::WindowMaximized, "3"},
               {"1", Qt::WindowNoState, "1"},   {"9", Qt::WindowNoState, "1"},
               {"4", Qt::WindowNoState, "1"},   {"x", Qt::WindowNoState, "1"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(file_, std::string("[TMainForm]\nShowCmd=") + c.text + "\n");
    TMainForm form;
    form.show();
    EXPECT_TRUE(form.isVisible());
    // Masked because the state can also carry other flags, such as the one for the active window.
    EXPECT_EQ(form.windowState() & (Qt::WindowMinimized | Qt::WindowMaximized), c.expected);
    form.Storage.SaveAtApprovedClose();
    EXPECT_EQ(Value("ShowCmd"), c.saved);
  }
}

TEST_F(FormStorageTest, AnOlderFormVersionSkipsTheRestoreButNotTheFramesLoads) {
  TFormStorage probe;
  // Saves write version 0, so -1 counts as older. The other lines each ask for a visible change
  // (maximized, moved, other page, other width), so a partial restore would be noticed.
  const std::string content =
      "[TMainForm]\nFormVersion=-1\nShowCmd=3\nNormPos=150,110,1,1\n"
      "Sheets_ActivePage=TransferSheet\n" +
      Encoded(probe, "PanelSerialWidth", "321");
  WriteFile(file_, content);
  TMainForm form;
  form.show();
  EXPECT_FALSE(form.Storage.Restored());
  EXPECT_FALSE(form.isMaximized());
  EXPECT_EQ(form.frameGeometry().topLeft(), QPoint(10, 20));
  EXPECT_EQ(form.Sheets->currentWidget(), form.DevicesSheet);
  // Still the integer default; a reload would have turned it into text.
  EXPECT_EQ(form.Storage.GetSetting("PanelSerialWidth"), Variant(int32_t{200})) << "no reload";
  form.Storage.ReadStoredValues();  // what the frames do
  EXPECT_EQ(form.Storage.GetSetting("PanelSerialWidth"), Variant(std::string("321")));
  // Never restored: neither save runs.
  form.Storage.SaveAtApprovedClose();
  form.Storage.SaveAtDestruction();
  // Closing without a restore must not replace the user's file with defaults, so the content has
  // to be the same byte for byte.
  EXPECT_EQ(ReadFile(file_), content);
}

TEST_F(FormStorageTest, TheRestoreAtShowReloadsTheValuesOnce) {
  TFormStorage probe;
  WriteFile(file_, "[TMainForm]\n" + Encoded(probe, "SerialMemo", "from file"));
  TMainForm form;
  form.show();
  EXPECT_EQ(form.Storage.GetSetting("SerialMemo"), Variant(std::string("from file")));
  // Changes the file behind the running window. A second restore at the next show would bring in
  // "edited" and the other page.
  WriteFile(file_, "[TMainForm]\n" + Encoded(probe, "SerialMemo", "edited") +
                       "Sheets_ActivePage=TransferSheet\n");
  form.hide();
  form.show();
  EXPECT_EQ(form.Storage.GetSetting("SerialMemo"), Variant(std::string("from file")));
  EXPECT_EQ(form.Sheets->currentWidget(), form.DevicesSheet);
}

TEST_F(FormStorageTest, ShownPageRules) {
  // "(null)" stands for no page shown: the tab widget still reports DevicesSheet as current but
  // its contents are hidden, and the state is saved as "(null)" again. A page whose tab is hidden
  // is still shown if the file names it. Other unknown names fall back to the first visible tab.
  // Saving writes the object name in its own spelling.
  struct Case {
    const char *text;
    bool transferTabHidden;
    const char *current;  // objectName of the current page
    bool contentsShown;
    const char *saved;
  } cases[] = {
      {"TransferSheet", false, "TransferSheet", true, "TransferSheet"},
      {" transfersheet ", false, "TransferSheet", true, "TransferSheet"},  // trimmed, any case
      {"TransferSheet2", false, "DevicesSheet", true, "DevicesSheet"},     // first visible tab
      {"TransferSheet", true, "TransferSheet", true, "TransferSheet"},
      {"(null)", false, "DevicesSheet", false, "(null)"},
      {"(NULL)", false, "DevicesSheet", false, "(null)"},
      {"NoSuchPage", false, "DevicesSheet", true, "DevicesSheet"},
      {"", false, "DevicesSheet", true, "DevicesSheet"},
      {"Label1", false, "DevicesSheet", true, "DevicesSheet"},  // not a page
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(file_, std::string("[TMainForm]\nSheets_ActivePage=") + c.text + "\n");
    TMainForm form;
    // Has to come before show, because the restore runs there and looks at which tabs are visible.
    form.Sheets->setTabVisible(1, !c.transferTabHidden);
    form.show();
    ASSERT_TRUE(form.Storage.Restored());
    EXPECT_EQ(form.Sheets->currentWidget()->objectName().toStdString(), c.current);
    EXPECT_EQ(form.Sheets->currentWidget()->isVisible(), c.contentsShown);
    // Showing the page of a hidden tab must not bring the tab itself back.
    EXPECT_EQ(form.Sheets->isTabVisible(1), !c.transferTabHidden);
    form.Storage.SaveAtApprovedClose();
    EXPECT_EQ(Value("Sheets_ActivePage"), c.saved);
  }
}

// With no page shown, picking a tab shows its page; with a hidden tab's page
// shown, picking the other tab leaves it.
TEST_F(FormStorageTest, PickingATabEndsTheRestoredState) {
  {
    WriteFile(file_, "[TMainForm]\nSheets_ActivePage=(null)\n");
    TMainForm form;
    form.show();
    ASSERT_FALSE(form.DevicesSheet->isVisible());
    // Tab 0 is already the current one, so this click changes no index; the page has to appear
    // because of the click itself.
    QTest::mouseClick(form.Sheets->tabBar(), Qt::LeftButton, {},
                      form.Sheets->tabBar()->tabRect(0).center());
    EXPECT_TRUE(form.DevicesSheet->isVisible());
  }
  {
    WriteFile(file_, "[TMainForm]\nSheets_ActivePage=TransferSheet\n");
    TMainForm form;
    form.Sheets->setTabVisible(1, false);
    form.show();
    ASSERT_TRUE(form.TransferSheet->isVisible());
    // Here the click does change pages, and the page without a tab must disappear instead of
    // staying beside the new one.
    QTest::mouseClick(form.Sheets->tabBar(), Qt::LeftButton, {},
                      form.Sheets->tabBar()->tabRect(0).center());
    EXPECT_EQ(form.Sheets->currentWidget(), form.DevicesSheet);
    EXPECT_TRUE(form.DevicesSheet->isVisible());
    EXPECT_FALSE(form.TransferSheet->isVisible());
  }
}

TEST_F(FormStorageTest, ARefusedSaveRaisesTheErrorAndLeavesTheFlagClear) {
  TMainForm form;
  form.show();
  // A directory under the file's name makes writing fail. It is created after show so that the
  // restore has already run; without a restore the saves would do nothing and raise no error.
  fs::create_directory(file_);
  try {
    form.Storage.SaveAtApprovedClose();
    FAIL() << "no error";
  } catch (const EFormStorageError &error) {
    EXPECT_STREQ(error.what(), "Unable to write to ./Halvoric.ini");
  }
  // The flag stays clear after a failure, so the destruction save tries again and reports the
  // error too instead of skipping it.
  EXPECT_FALSE(form.Storage.Saved());
  EXPECT_THROW(form.Storage.SaveAtDestruction(), EFormStorageError);
  EXPECT_THROW(form.Storage.WriteStoredValues(), EFormStorageError);
  // The failed saves must not have removed or replaced what stands in the file's place.
  EXPECT_TRUE(fs::is_directory(file_));
}

#include "test_formstorage.moc"
