// A rewrite stopped after its commit point and then overtaken by the shop's
// program, on the command line: every command that works on the table
// refuses it, naming the way out, while verify reads the folder as it
// stands; `recover DIR TABLE --finish|--keep` settles it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/CliProcess.h"
#include "paradox/replace/ReplacementJournal.h"
#include "paradox/replace/ReplacementNames.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace kalvon::test {
namespace {

namespace fs = std::filesystem;

paradox::FileContents contents(const std::string& bytes) {
  return {true, bytes.size(), paradox::chunkedContentHash(bytes.data(), bytes.size())};
}

// The folder as a rebuild of ugyfel's primary index leaves it when killed
// just after its commit point (the new .PX waiting under its temporary
// name), after which the shop's program edited a record of ugyfel.DB in
// place. Returns the temporary name.
std::string leaveAnOvertakenRewrite(const std::string& dir) {
  const std::string px = readFile(dir + "/ugyfel.PX");
  const std::string data = readFile(dir + "/ugyfel.DB");
  const std::string temp = paradox::temporaryNameFor("ugyfel.PX");
  writeFile(dir + "/" + temp, px);  // the rebuilt index: the same bytes here
  paradox::ReplacementJournal j;
  j.base = "ugyfel";
  j.renames.push_back({temp, "ugyfel.PX", contents(px), contents(px)});
  j.sources.push_back({"ugyfel.DB", contents(data)});
  writeFile(dir + "/ugyfel.~kj", paradox::encodeJournal(j));

  std::string edited = data;
  const std::size_t at = edited.find("ugyfel1@pelda.hu");
  if (at == std::string::npos) throw std::runtime_error("no e-mail address to edit");
  edited.replace(at, 16, "ugyfel1@szerk.hu");
  std::fstream(dir + "/ugyfel.DB", std::ios::in | std::ios::out | std::ios::binary)
      .write(edited.data(), static_cast<std::streamsize>(edited.size()));
  return temp;
}

std::map<std::string, std::string> ugyfelFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("ugyfel.", 0) == 0 && e.is_regular_file()) out[n] = readFile(e.path().string());
  }
  return out;
}

TEST(CliRecover, OvertakenRewriteIsRefusedByEveryCommandUntilSettled) {
  TempDir tmp;
  const std::string dir = tmp.file("Ügyfél adatok");
  copyFolder(demoTemplate("current"), dir);
  leaveAnOvertakenRewrite(dir);
  const auto before = ugyfelFiles(dir);

  struct Case {
    std::vector<std::string> args;
    bool wholeRunFails;  // false: only ugyfel's part fails, the run goes on
  };
  const std::vector<Case> cases = {
      {{"dump", dir, "ugyfel"}, true},
      {{"fields", dir, "ugyfel"}, true},
      {{"reindex", dir, "ugyfel"}, true},
      {{"repair", dir, "ugyfel"}, true},
      {{"sql", dir, "UPDATE ugyfel SET megj = 'x'"}, true},
      {{"maintain", dir}, false},
      {{"upgrade", dir}, true},  // its plan reads every table: nothing is changed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const CliResult r = runCli(c.args);
    EXPECT_EQ(r.status, 1) << r;
    const std::string told = r.out + r.err;
    EXPECT_NE(told.find("ugyfel is held back"), std::string::npos) << r;
    EXPECT_NE(told.find("Old, changed by another program since the rewrite: ugyfel.DB"),
              std::string::npos)
        << r;
    EXPECT_NE(told.find("recover \"" + dir + "\" ugyfel --keep"), std::string::npos) << r;
    if (!c.wholeRunFails) {
      EXPECT_NE(r.out.find("Index készítés: ugyfel_k.DB"), std::string::npos) << r;
    }
    EXPECT_EQ(ugyfelFiles(dir), before);
  }
  // verify reads the tables as they stand and names what is held back,
  // whether it checks the folder or the table alone.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"verify", dir},
                                               std::vector<std::string>{"verify", dir, "ugyfel"}}) {
    const CliResult v = runCli(args);
    EXPECT_EQ(v.status, 1) << v;
    EXPECT_NE(v.out.find("ugyfel is held back"), std::string::npos) << v;
  }
  const CliResult other = runCli({"verify", dir, "cimke"});
  EXPECT_EQ(other.status, 0) << other;
  EXPECT_EQ(ugyfelFiles(dir), before);
}

TEST(CliRecover, KeepSetsTheLeftoversAsideAndFinishCarriesTheRewriteOut) {
  TempDir tmp;
  for (const std::string way : {"--keep", "--finish"}) {
    SCOPED_TRACE(way);
    const std::string dir = tmp.file("db" + way);
    copyFolder(demoTemplate("current"), dir);
    const std::string temp = leaveAnOvertakenRewrite(dir);
    const std::string journal = readFile(dir + "/ugyfel.~kj");
    const std::string px = readFile(dir + "/" + temp);

    const CliResult r = runCli({"recover", dir, "ugyfel", way});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_FALSE(fs::exists(dir + "/ugyfel.~kj"));
    EXPECT_FALSE(fs::exists(dir + "/" + temp));
    if (way == "--keep") {
      EXPECT_EQ(readFile(dir + "/ugyfel.set-aside-1/ugyfel.~kj"), journal);
      EXPECT_EQ(readFile(dir + "/ugyfel.set-aside-1/" + temp), px);
    } else {
      EXPECT_FALSE(fs::exists(dir + "/ugyfel.set-aside-1"));
    }
    const CliResult dump = runCli({"dump", dir, "ugyfel"});
    EXPECT_EQ(dump.status, 0) << dump;
    EXPECT_NE(dump.out.find("ugyfel1@szerk.hu"), std::string::npos);
    EXPECT_EQ(runCli({"verify", dir}).status, 0);
    // Nothing is left to settle.
    EXPECT_EQ(runCli({"recover", dir, "ugyfel", way}).status, 1);
  }
  EXPECT_EQ(runCli({"recover", tmp.file("db--keep"), "ugyfel"}).status, 2);
}

}  // namespace
}  // namespace kalvon::test
