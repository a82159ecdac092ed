// Start-up folders, the message boxes and the text of the default error box.
#include "app/Seged.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "app/ErrorText.h"
#include "support/TempDir.h"

namespace kalvon {
namespace {

namespace fs = std::filesystem;

bool IsDir(const std::string& p) {
  return fs::is_directory(p);
}

TEST(ProgramDirOf, KeepsLetterCaseAndDropsTheFileName) {
  const struct {
    const char* exe;
    const char* dir;
  } cases[] = {
      {"/opt/Shop Tools/Kalvon_Upd", "/opt/Shop Tools"},
      {"/opt/ÁRVÍZ Tükör/upd", "/opt/ÁRVÍZ Tükör"},  // accented capitals stay
      {"/kalvon-upd", ""},                           // root: "" + "/x" points into "/"
      {"/a//prog", "/a/"},                           // only one separator goes
      {"prog", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgramDirOf(c.exe), c.dir) << c.exe;
}

TEST(SettleStartupFolders, CreatesMissingDataFolderWithTemp) {
  test::TempDir prog, common;
  const auto f = SettleStartupFolders(prog.file("Upd"), common.path());
  EXPECT_EQ(f.appDir, prog.path());
  EXPECT_EQ(f.sharedDataDir, common.path() + "/Kalvon");
  EXPECT_TRUE(IsDir(common.path() + "/Kalvon/Temp"));
  EXPECT_FALSE(fs::exists(prog.file("Temp")));
}

TEST(SettleStartupFolders, CreatesMissingParentsOfTheCommonFolder) {
  test::TempDir prog, common;
  const std::string deep = common.path() + "/x/y";
  const auto f = SettleStartupFolders(prog.file("Upd"), deep);
  EXPECT_EQ(f.sharedDataDir, deep + "/Kalvon");
  EXPECT_TRUE(IsDir(deep + "/Kalvon/Temp"));
}

TEST(SettleStartupFolders, ExistingDataFolderIsLeftWithoutTemp) {
  test::TempDir prog, common;
  fs::create_directory(common.path() + "/Kalvon");
  const auto f = SettleStartupFolders(prog.file("Upd"), common.path());
  EXPECT_EQ(f.sharedDataDir, common.path() + "/Kalvon");
  EXPECT_FALSE(fs::exists(common.path() + "/Kalvon/Temp"));
}

TEST(SettleStartupFolders, NoCommonFolderUsesProgramFolderAndCreatesNothing) {
  test::TempDir prog;
  const auto f = SettleStartupFolders(prog.file("Upd"), "");
  EXPECT_EQ(f.sharedDataDir, prog.path());
  EXPECT_TRUE(fs::is_empty(prog.path()));
}

TEST(SettleStartupFolders, DataFolderThatCannotBeMadeFallsBackToProgramFolder) {
  test::TempDir prog, common;
  // A file where the data folder should go, and a file in place of a parent.
  std::ofstream(common.file("Kalvon")) << "x";
  std::ofstream(common.file("blocker")) << "x";
  for (const std::string& base : {common.path(), common.file("blocker")}) {
    const auto f = SettleStartupFolders(prog.file("Upd"), base);
    EXPECT_EQ(f.sharedDataDir, prog.path()) << base;
    EXPECT_TRUE(IsDir(prog.file("Temp"))) << base;
  }
}

TEST(SettleStartupFolders, UnwritableCommonFolderFallsBackAndNeverThrows) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write into a read-only folder";
  test::TempDir prog, common;
  fs::permissions(common.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const auto f = SettleStartupFolders(prog.file("Upd"), common.path());
  fs::permissions(common.path(), fs::perms::owner_all);
  EXPECT_EQ(f.sharedDataDir, prog.path());
  EXPECT_TRUE(IsDir(prog.file("Temp")));
}

class RecordingPresenter : public MessagePresenter {
 public:
  RecordingPresenter() { SetMessagePresenter(this); }
  ~RecordingPresenter() override { SetMessagePresenter(nullptr); }
  void Present(const MessageBoxRequest& r) override { boxes.push_back(r); }
  std::vector<MessageBoxRequest> boxes;
};

TEST(MessageBoxes, CaptionsIconsOwnersAndActivation) {
  RecordingPresenter rec;
  ShowErrorMessage("Nem létező adatbázis mappa.", BoxOwner::MainWindow);
  ShowErrorMessage("x", BoxOwner::Application);
  ShowInfoMessage("Indexek újraépítése kész.");
  ShowExceptionMessage("Table is busy");
  ASSERT_EQ(rec.boxes.size(), 4u);

  EXPECT_EQ(rec.boxes[0].caption, "Hiba");
  EXPECT_EQ(rec.boxes[0].text, "Nem létező adatbázis mappa.");
  EXPECT_EQ(rec.boxes[0].icon, MessageIcon::Error);
  EXPECT_EQ(rec.boxes[0].owner, BoxOwner::MainWindow);
  EXPECT_TRUE(rec.boxes[0].restoreActiveWindow);
  EXPECT_EQ(rec.boxes[1].owner, BoxOwner::Application);

  EXPECT_EQ(rec.boxes[2].caption, "Üzenet");
  EXPECT_EQ(rec.boxes[2].icon, MessageIcon::Information);
  EXPECT_FALSE(rec.boxes[2].restoreActiveWindow);

  EXPECT_EQ(rec.boxes[3].caption, "Kalvon - adatbázis karbantartás");
  EXPECT_EQ(rec.boxes[3].text, "Table is busy.");
  EXPECT_EQ(rec.boxes[3].icon, MessageIcon::Error);
  // Owned by the application's window, yet no window takes input under it.
  EXPECT_EQ(rec.boxes[3].owner, BoxOwner::Application);
  EXPECT_TRUE(rec.boxes[3].blocksWholeProgram);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(rec.boxes[i].blocksWholeProgram) << i;
}

TEST(WithFullStop, AddedOnlyAfterCharactersAboveTheFullStop) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"Hiba", "Hiba."},
      {"Hiba.", "Hiba."},
      {"code 42", "code 42."},
      {"mező", "mező."},  // accented letter (UTF-8 continuation byte)
      {"ERROR Ő", "ERROR Ő."},
      {"\xE1", "\xE1."},  // code page 1250 'á'
      {"Stop!", "Stop!"},
      {"a,", "a,"},
      {"(x)", "(x)"},
      {"a-", "a-"},
      {"a ", "a "},
      {"path/", "path/."},  // '/' is above '.'
  };
  for (const auto& c : cases) EXPECT_EQ(WithFullStop(c.in), c.out) << '"' << c.in << '"';
}

}  // namespace
}  // namespace kalvon
