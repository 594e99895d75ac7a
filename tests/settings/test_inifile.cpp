// The settings file: reading with SimpleIni's rules, writes that keep every
// other byte of a hand-edited file, and writes the file system refuses.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "settings/inifile.h"
#include "support/testdata.h"

namespace fs = std::filesystem;
using settings::IniFile;
using namespace std::string_literals;

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr const char *kName = "./Halvoric.ini";

std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Everything the reader takes from a text: section -> key -> all values in
// file order (names folded, as they are compared).
using Parsed = std::map<std::string, std::map<std::string, std::vector<std::string>>>;
Parsed Parse(const std::string &data) {
  Parsed parsed;
  for (const settings::IniEntry &entry : IniFile::ParseText(data)) {
    parsed[Lower(entry.section)][Lower(entry.key)].push_back(entry.value);
  }
  return parsed;
}

// A limit on the size of files written while it lives: a write past it fails
// the way a full disk does, for root too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previousHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    small.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t previousHandler_ = SIG_DFL;
  bool ok_ = false;
};

class IniFileTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  testsupport::ScopedCwd cwd_{dir_.path()};
  IniFile ini_{kName};
  fs::path file_ = dir_.path() / "Halvoric.ini";

  // Temporary files left beside the settings file.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename() != "Halvoric.ini") names.push_back(entry.path().filename());
    }
    return names;
  }
};

}  // namespace

TEST_F(IniFileTest, MissingFileReadsDefaultsAndAWriteCreatesIt) {
  EXPECT_EQ(ini_.ReadString("TMainForm", "Log", "dflt"), "dflt");
  EXPECT_FALSE(fs::exists(file_));
  ini_.WriteString("TMainForm", "COMPort", "0a0b");
  ini_.WriteString("TMainForm", "BaudRate", "");
  EXPECT_EQ(ReadFile(file_), "[TMainForm]\nCOMPort=0a0b\nBaudRate=\n");
  // Keys and section are found without regard to case; an empty value is
  // present, not absent.
  EXPECT_EQ(ini_.ReadString("tmainform", "comport", "x"), "0a0b");
  EXPECT_EQ(ini_.ReadString("TMainForm", "BAUDRATE", "x"), "");
  EXPECT_EQ(ini_.ReadString("Other", "COMPort", "x"), "x");
}

TEST_F(IniFileTest, ReplacesInPlaceAndAppendsNewKeysAtTheEndOfTheSection) {
  WriteFile(file_, "[TMainForm]\nA=1\nB=2\n[Next]\nC=3\n");
  ini_.WriteString("TMainForm", "a", "10");
  ini_.WriteString("TMainForm", "New", "4");
  ini_.WriteString("Next", "D", "5");
  EXPECT_EQ(ReadFile(file_), "[TMainForm]\nA=10\nB=2\nNew=4\n[Next]\nC=3\nD=5\n");
}

TEST_F(IniFileTest, ReadsAtMost2047Characters) {
  const std::string longText(3000, 'a');
  ini_.WriteString("TMainForm", "SerialMemo", longText);
  EXPECT_NE(ReadFile(file_).find(longText), std::string::npos) << "written in full";
  EXPECT_EQ(ini_.ReadString("TMainForm", "SerialMemo", ""), std::string(2047, 'a'));
  // The default comes back through the same buffer.
  EXPECT_EQ(ini_.ReadString("TMainForm", "Absent", longText).size(), 2047u);
  // A section read gives whole values.
  const settings::IniSection section = ini_.ReadSection("tmainform");
  ASSERT_NE(section.Find("SERIALMEMO"), nullptr);
  EXPECT_EQ(*section.Find("SERIALMEMO"), longText);
  EXPECT_EQ(section.Find("Absent"), nullptr);
}

TEST_F(IniFileTest, SeesHandEditsBetweenOperations) {
  ini_.WriteString("TMainForm", "Log", "0");
  WriteFile(file_, "[TMainForm]\nLog=1\n");
  EXPECT_EQ(ini_.ReadString("TMainForm", "Log", ""), "1");
}

TEST_F(IniFileTest, ResolvesTheRelativeNameAtEachAccess) {
  ini_.WriteString("TMainForm", "Log", "1");
  testsupport::TempDir other;
  {
    testsupport::ScopedCwd there(other.path());
    EXPECT_EQ(ini_.ReadString("TMainForm", "Log", "absent"), "absent");
    ini_.WriteString("TMainForm", "Log", "2");
  }
  EXPECT_EQ(ini_.ReadString("TMainForm", "Log", ""), "1");
  EXPECT_EQ(ReadFile(other.path() / "Halvoric.ini"), "[TMainForm]\nLog=2\n");
}

// Hand-edited files: read as their author meant, and after a replace and an
// append every other byte is where it was.
TEST_F(IniFileTest, HandEditedFilesKeepEverythingElse) {
  struct Read {
    const char *section, *key, *expected;
  };
  struct Case {
    const char *name;
    std::string input;
    std::vector<Read> reads;
    std::string expected;  // after USBMemo=abcd and NewKey=1 in TMainForm
  } cases[] = {
      {"comments, blank lines, other sections, duplicate keys, other case",
       "; settings of the bridge tool\n[Other]\nAlpha=1\n\n; the main window\n[tmainform]\n"
       "Log = 1\nusbmemo=00\nUSBMemo=ff\n# last comment of the section\n\n[Third]\nBeta=2\n; end\n",
       {{"TMainForm", "Log", "1"},
        {"TMainForm", "USBMemo", "00"},
        {"Other", "alpha", "1"},
        {"Third", "Beta", "2"}},
       "; settings of the bridge tool\n[Other]\nAlpha=1\n\n; the main window\n[tmainform]\n"
       "Log = 1\nusbmemo=abcd\nUSBMemo=ff\nNewKey=1\n# last comment of the section\n\n[Third]\n"
       "Beta=2\n; end\n"},
      {"byte-order mark, CR LF, no final newline",
       "\xEF\xBB\xBF[TMainForm]\r\nLog=1\r\n\r\nBufferLimit=300",
       {{"TMainForm", "Log", "1"}, {"TMainForm", "BufferLimit", "300"}},
       "\xEF\xBB\xBF[TMainForm]\r\nLog=1\r\n\r\nBufferLimit=300\r\nUSBMemo=abcd\r\nNewKey=1"},
      {"no such section, no final newline",
       "[Other]\nA=1",
       {{"Other", "A", "1"}, {"TMainForm", "A", "-"}},
       "[Other]\nA=1\n\n[TMainForm]\nUSBMemo=abcd\nNewKey=1"},
      {"CR LF with the section elsewhere",
       "[Other]\r\nA=1\r\n",
       {{"Other", "A", "1"}},
       "[Other]\r\nA=1\r\n\r\n[TMainForm]\r\nUSBMemo=abcd\r\nNewKey=1\r\n"},
      {"empty file", "", {{"TMainForm", "A", "-"}}, "[TMainForm]\nUSBMemo=abcd\nNewKey=1\n"},
      {"duplicate sections read as one",
       "[TMainForm]\nA=1\n[Other]\nB=2\n[TMAINFORM]\nUSBMemo=old\n",
       {{"TMainForm", "USBMemo", "old"}, {"TMainForm", "A", "1"}},
       "[TMainForm]\nA=1\nNewKey=1\n[Other]\nB=2\n[TMAINFORM]\nUSBMemo=abcd\n"},
      {"lone CR line ends",
       "[TMainForm]\rLog=1\r",
       {{"TMainForm", "Log", "1"}},
       "[TMainForm]\rLog=1\rUSBMemo=abcd\rNewKey=1\r"},
      {"blanks around names and values",
       "[ TMainForm ]\n  USBMemo =  old  \n",
       {{"TMainForm", "USBMemo", "old"}},
       "[ TMainForm ]\n  USBMemo =  abcd\nNewKey=1\n"},
      {"stray lines and keys before any section",
       "orphan=1\ngarbage line\n[broken\n=novalue\n[TMainForm]\nLog=2\n",
       {{"TMainForm", "Log", "2"}, {"TMainForm", "orphan", "-"}},
       "orphan=1\ngarbage line\n[broken\n=novalue\n[TMainForm]\nLog=2\nUSBMemo=abcd\nNewKey=1\n"},
      {"a section line without ']' is skipped",
       "[Other]\nA=1\n[TMainForm\nB=2\n",
       {{"Other", "B", "2"}, {"TMainForm", "B", "-"}},
       "[Other]\nA=1\n[TMainForm\nB=2\n\n[TMainForm]\nUSBMemo=abcd\nNewKey=1\n"},
      {"text after a NUL byte is not read but kept",
       "[TMainForm]\nLog=1\n\0[Other]\nA=2\n"s,
       {{"TMainForm", "Log", "1"}, {"Other", "A", "-"}},
       "[TMainForm]\nLog=1\nUSBMemo=abcd\nNewKey=1\n\0[Other]\nA=2\n"s},
      // Found by fuzzing: with the file's break a lone CR, a new line put
      // before an LF joined it into one CR LF, and a blank line was lost.
      {"mixed line ends: a new line ends as the one before it",
       "\r[TMainForm]\n\n",
       {{"TMainForm", "A", "-"}},
       "\r[TMainForm]\nUSBMemo=abcd\nNewKey=1\n\n"},
      {"mixed line ends: a new section after a final lone CR",
       "a=1\nb=2\r",
       {{"", "b", "2"}},
       "a=1\nb=2\r\r[TMainForm]\rUSBMemo=abcd\rNewKey=1\r"},
      {"an empty section",
       "[TMainForm]\n\n[Other]\nA=1\n",
       {{"Other", "A", "1"}},
       "[TMainForm]\nUSBMemo=abcd\nNewKey=1\n\n[Other]\nA=1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(file_, c.input);
    for (const Read &r : c.reads) EXPECT_EQ(ini_.ReadString(r.section, r.key, "-"), r.expected);
    ini_.WriteString("TMainForm", "USBMemo", "abcd");
    ini_.WriteString("TMainForm", "NewKey", "1");
    EXPECT_EQ(ReadFile(file_), c.expected);
    EXPECT_EQ(ini_.ReadString("TMainForm", "usbmemo", "-"), "abcd");
    EXPECT_EQ(ini_.ReadString("TMainForm", "NewKey", "-"), "1");
    for (const Read &r : c.reads) {
      if (Lower(r.key) != "usbmemo") {
        EXPECT_EQ(ini_.ReadString(r.section, r.key, "-"), r.expected);
      }
    }
  }
  EXPECT_TRUE(Leftovers().empty());
}

// The line the writer edits is the entry the reader reads, on texts built of
// every kind of line the reader treats specially: after a write, the new
// value reads back and everything else exactly as before.
TEST_F(IniFileTest, WriterAgreesWithSimpleIniOnMixedTexts) {
  const std::vector<std::string> pieces = {
      "[TMainForm]", "[ tmainform ]", "[Other]",      "[TMainForm", "[",       "]",
      "[]",          "Log=1",         " log = 2 ",    "LOG=",       "Key=a=b", "=x",
      "garbage",     ";c=1",          "#[TMainForm]", "  ;x",       "",        " ",
      "\t",          "Other=3",       "[TMainForm]x", "log\t=\t4"};
  const std::vector<std::string> breaks = {"\n", "\r\n", "\r", "\n\n"};
  std::mt19937 random(20251230);
  for (int round = 0; round < 3000; ++round) {
    std::string text = random() % 8 == 0 ? "\xEF\xBB\xBF" : "";
    const int lines = static_cast<int>(random() % 10);
    for (int i = 0; i < lines; ++i) {
      text += pieces[random() % pieces.size()];
      if (i + 1 < lines || random() % 2 == 0) text += breaks[random() % breaks.size()];
    }
    WriteFile(file_, text);
    // The reader finds what SimpleIni finds: the first value of each key.
    for (const auto &[section, keys] : Parse(text)) {
      const settings::IniSection read = ini_.ReadSection(section);
      for (const auto &[name, values] : keys) {
        const std::string *value = read.Find(name);
        ASSERT_NE(value, nullptr) << name << " in " << testing::PrintToString(text);
        ASSERT_EQ(*value, values.front()) << testing::PrintToString(text);
      }
    }
    const std::string key = random() % 2 == 0 ? "Log" : "Fresh";
    const std::string value = "v" + std::to_string(round);
    ini_.WriteString("TMainForm", key, value);
    const std::string written = ReadFile(file_);
    Parsed before = Parse(text);
    Parsed after = Parse(written);
    ASSERT_FALSE(after["tmainform"][Lower(key)].empty())
        << testing::PrintToString(text) << " -> " << testing::PrintToString(written);
    ASSERT_EQ(after["tmainform"][Lower(key)].front(), value) << testing::PrintToString(text);
    // Only the first value of that key changed (or it was added).
    auto &was = before["tmainform"][Lower(key)];
    if (was.empty()) {
      was.push_back(value);
    } else {
      was.front() = value;
    }
    ASSERT_EQ(before, after) << testing::PrintToString(text) << "\n->\n"
                             << testing::PrintToString(written);
  }
}

TEST_F(IniFileTest, RefusesValuesThatWouldBreakTheFile) {
  WriteFile(file_, "[TMainForm]\nLog=1\n");
  EXPECT_THROW(ini_.WriteString("TMainForm", "Log", "1\n[Evil]\nx=1"), std::invalid_argument);
  EXPECT_THROW(ini_.WriteString("TMainForm", "Lo=g", "1"), std::invalid_argument);
  EXPECT_THROW(ini_.WriteString("TMain]Form", "Log", "1"), std::invalid_argument);
  EXPECT_THROW(ini_.WriteString("TMainForm", "", "1"), std::invalid_argument);
  EXPECT_THROW(ini_.WriteString("TMainForm", ";Log", "1"), std::invalid_argument);
  // Blanks around a value would be trimmed away by the reader.
  EXPECT_THROW(ini_.WriteString("TMainForm", "Log", "J "), std::invalid_argument);
  EXPECT_THROW(ini_.WriteString("TMainForm", "Log", "\t1"), std::invalid_argument);
  EXPECT_EQ(ReadFile(file_), "[TMainForm]\nLog=1\n");
}

// A file larger than the reader's buffer reads as SimpleIni reads it, with
// lines of every length across the pieces (a CR LF split between two, a
// value longer than a piece).
TEST_F(IniFileTest, ALargeFileReadsTheSameAcrossTheReadersPieces) {
  std::string text = "\xEF\xBB\xBF[TMainForm]\r\n";
  std::mt19937 random(4711);
  for (int i = 0; text.size() < 3'000'000; ++i) {
    if (i % 97 == 0) text += "[S" + std::to_string(i % 5) + "]\n";
    if (i % 211 == 0) text += "[tmainform]\r";
    const size_t length = i % 1000 == 0 ? 700'000 : random() % 300;
    text += "K" + std::to_string(i % 4000) + " = " +
            std::string(length, static_cast<char>('a' + i % 26)) + (i % 3 == 0 ? "\r\n" : "\n");
  }
  for (const size_t boundary : {size_t{256 * 1024}, size_t{512 * 1024}}) {
    // CR at the end of one piece, LF at the start of the next.
    text.insert(boundary - 1, "\r\nX=1\r");
  }
  WriteFile(file_, text);
  for (const auto &[section, keys] : Parse(text)) {
    const settings::IniSection read = ini_.ReadSection(section);
    for (const auto &[name, values] : keys) {
      const std::string *value = read.Find(name);
      ASSERT_NE(value, nullptr) << section << "/" << name;
      ASSERT_EQ(*value, values.front()) << section << "/" << name;
    }
  }
  EXPECT_EQ(ini_.ReadSection("Absent").Find("K1"), nullptr);
}

// Several keys in one write: each set as one write after the other would
// set it, in one pass over the file.
TEST_F(IniFileTest, SeveralKeysInOneWrite) {
  WriteFile(file_, "[TMainForm]\nA=1\nB=\n[Next]\nA=x\n[tmainform]\nC=3");
  ini_.WriteStrings("TMainForm",
                    {{"b", "2"}, {"New", "4"}, {"C", "30"}, {"new", "5"}, {"Last", "6"}});
  EXPECT_EQ(ReadFile(file_),
            "[TMainForm]\nA=1\nB=2\nNew=5\nLast=6\n[Next]\nA=x\n[tmainform]\nC=30");
  fs::remove(file_);
  ini_.WriteStrings("TMainForm", {{"X", "1"}, {"Y", "2"}});
  EXPECT_EQ(ReadFile(file_), "[TMainForm]\nX=1\nY=2\n");
}

TEST_F(IniFileTest, KeepsPermissionsAndLinks) {
  fs::create_directory(dir_.path() / "real");
  const fs::path real = dir_.path() / "real" / "settings.ini";
  WriteFile(real, "[TMainForm]\nLog=1\n");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(real, file_);
  ini_.WriteString("TMainForm", "Log", "2");
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(ReadFile(real), "[TMainForm]\nLog=2\n");
  EXPECT_EQ(fs::status(real).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Through a symbolic link the file pointed to is replaced: with its owner,
// group and extended attributes (this suite runs as root in CI; elsewhere
// the owner part is skipped), and the temporary file lies beside the target
// and goes on a failure.
TEST_F(IniFileTest, AReplacedFileKeepsOwnerGroupAndAttributes) {
  fs::create_directory(dir_.path() / "real");
  const fs::path real = dir_.path() / "real" / "settings.ini";
  WriteFile(real, "[TMainForm]\nLog=1\n");
  fs::create_symlink(real, file_);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(real.c_str(), 12345, 23456), 0);
  }
  const bool attributes = setxattr(real.c_str(), "user.halvoric", "kept", 4, 0) == 0;
  ini_.WriteString("TMainForm", "Log", "2");
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(ReadFile(real), "[TMainForm]\nLog=2\n");
  struct stat st {};
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
  }
  if (attributes) {
    char value[16] = {};
    EXPECT_EQ(getxattr(real.c_str(), "user.halvoric", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
  }

  // A refused write leaves no temporary file in the target's folder.
  {
    const FileSizeLimit limit(64);
    ASSERT_TRUE(limit.ok());
    EXPECT_THROW(ini_.WriteString("TMainForm", "SerialMemo", std::string(4096, 'a')),
                 EFormStorageError);
  }
  EXPECT_EQ(ReadFile(real), "[TMainForm]\nLog=2\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);
}

// In a sticky world-writable folder a link is followed only when it belongs
// to the folder's owner or to this user: another user's link planted there
// would have this user's own file rewritten.
TEST_F(IniFileTest, ALinkPlantedInASharedFolderIsNotFollowed) {
  const fs::path victim = dir_.path() / "profile.sh";
  WriteFile(victim, "export A=1\n");
  fs::create_directory(dir_.path() / "shared");
  const fs::path shared = dir_.path() / "shared";
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const fs::path link = shared / "Halvoric.ini";
  fs::create_symlink(victim, link);
  const IniFile ini(link.string());

  // This user's own link is followed.
  ini.WriteString("TMainForm", "Log", "1");
  EXPECT_EQ(ReadFile(victim), "export A=1\n\n[TMainForm]\nLog=1\n");
  WriteFile(victim, "export A=1\n");

  if (geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  ASSERT_EQ(lchown(link.c_str(), 12345, 12345), 0);
  try {
    ini.WriteString("TMainForm", "Log", "2");
    FAIL() << "no error";
  } catch (const EFormStorageError &error) {
    EXPECT_EQ(error.what(), "Unable to write to " + link.string());
    EXPECT_NE(error.Reason().find("not following the symbolic link " + link.string()),
              std::string::npos)
        << error.Reason();
    EXPECT_NE(error.Reason().find("user 12345"), std::string::npos) << error.Reason();
  }
  EXPECT_EQ(ReadFile(victim), "export A=1\n");
  EXPECT_TRUE(fs::is_symlink(link));

  // The same link in a folder that is not world-writable, or that belongs
  // to the link's owner, is followed.
  ASSERT_EQ(chmod(shared.c_str(), 01775), 0);
  ini.WriteString("TMainForm", "Log", "3");
  EXPECT_EQ(ReadFile(victim), "export A=1\n\n[TMainForm]\nLog=3\n");
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(chown(shared.c_str(), 12345, 12345), 0);
  ini.WriteString("TMainForm", "Log", "4");
  EXPECT_EQ(ReadFile(victim), "export A=1\n\n[TMainForm]\nLog=4\n");
}

// What a killed save left (this user's temporary files of the writer's own
// pattern, older than this process) goes at the next save; anything else
// beside the file stays.
TEST_F(IniFileTest, TheNextSaveRemovesTemporariesOfAnInterruptedOne) {
  WriteFile(file_, "[TMainForm]\nLog=1\n");
  const auto make = [&](const std::string &name, bool old) {
    WriteFile(dir_.path() / name, std::string(1000, 'x'));
    if (old) {
      const auto then = fs::file_time_type::clock::now() - std::chrono::hours(1);
      fs::last_write_time(dir_.path() / name, then);
    }
  };
  make(".Halvoric.ini.a1B2c3", true);    // stale: removed
  make(".Halvoric.ini.Zz9900", true);    // stale: removed
  make(".Halvoric.ini.young1", false);   // a save running now: kept
  make(".Halvoric.ini.toolong7", true);  // not the pattern: kept
  make(".Other.ini.a1B2c3", true);       // another file's: kept
  make("Halvoric.ini.a1B2c3", true);     // no leading dot: kept
  ini_.WriteString("TMainForm", "Log", "2");
  std::vector<std::string> left = Leftovers();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".Halvoric.ini.toolong7", ".Halvoric.ini.young1",
                                            ".Other.ini.a1B2c3", "Halvoric.ini.a1B2c3"}));
  EXPECT_EQ(ReadFile(file_), "[TMainForm]\nLog=2\n");
}

// Refused writes give the one error and leave the old file whole. These
// refusals hold for root as well.
TEST_F(IniFileTest, RefusedWhereADirectoryStandsInstead) {
  fs::create_directory(file_);
  EXPECT_EQ(ini_.ReadString("TMainForm", "Log", "dflt"), "dflt");
  try {
    ini_.WriteString("TMainForm", "Log", "1");
    FAIL() << "no error";
  } catch (const EFormStorageError &error) {
    EXPECT_STREQ(error.what(), "Unable to write to ./Halvoric.ini");
    EXPECT_NE(error.Reason().find("directory"), std::string::npos) << error.Reason();
  }
  EXPECT_TRUE(fs::is_directory(file_));
}

TEST_F(IniFileTest, APipeInTheWayIsNeitherReadNorReplaced) {
  ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
  EXPECT_EQ(ini_.ReadString("TMainForm", "Log", "dflt"), "dflt");  // does not block
  EXPECT_THROW(ini_.WriteString("TMainForm", "Log", "1"), EFormStorageError);
  EXPECT_TRUE(fs::is_fifo(file_));
}

TEST_F(IniFileTest, RefusedWhenTheWorkingDirectoryIsGone) {
  testsupport::TempDir gone;
  {
    testsupport::ScopedCwd there(gone.path());
    fs::remove(gone.path());
    EXPECT_EQ(ini_.ReadString("TMainForm", "Log", "dflt"), "dflt");
    EXPECT_THROW(ini_.WriteString("TMainForm", "Log", "1"), EFormStorageError);
  }
}

TEST_F(IniFileTest, RefusedWhenTheFileSystemIsFull) {
  const std::string old = "[TMainForm]\nLog=1\n";
  WriteFile(file_, old);
  bool refused = false;
  try {
    const FileSizeLimit limit(256);
    ASSERT_TRUE(limit.ok());
    ini_.WriteString("TMainForm", "SerialMemo", std::string(4096, 'a'));
  } catch (const EFormStorageError &error) {
    refused = true;
    EXPECT_STREQ(error.what(), "Unable to write to ./Halvoric.ini");
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(ReadFile(file_), old);
  EXPECT_TRUE(Leftovers().empty());
}

// Permission bits do not stop root; these two run for other users only.
TEST_F(IniFileTest, RefusedForAReadOnlyFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
  const std::string old = "[TMainForm]\nLog=1\n";
  WriteFile(file_, old);
  fs::permissions(file_, fs::perms::owner_read);
  EXPECT_THROW(ini_.WriteString("TMainForm", "Log", "2"), EFormStorageError);
  EXPECT_EQ(ReadFile(file_), old);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(IniFileTest, RefusedForAReadOnlyDirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  const std::string old = "[TMainForm]\nLog=1\n";
  WriteFile(file_, old);
  fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(ini_.WriteString("TMainForm", "Log", "2"), EFormStorageError);
  fs::permissions(dir_.path(), fs::perms::owner_all);
  EXPECT_EQ(ReadFile(file_), old);
  EXPECT_TRUE(Leftovers().empty());
}
