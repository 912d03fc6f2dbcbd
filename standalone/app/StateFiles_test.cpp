#include "standalone/app/StateFiles.h"

#include "common/Config.h"
#include "common/Log.h"
#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

namespace tolvar::samplerapp {
namespace {

using tolvar::testing::readAll;
using tolvar::testing::ScopedEnv;
using tolvar::testing::ScratchFolder;

struct FakePort : ChunkPort {
  std::string chunk{"STATE\0bytes", 11};
  bool refuseSave = false, refuseLoad = false;
  int saveEnds = 0;
  std::vector<std::string> loaded;
  bool saveChunk(void** data, size_t* size) override {
    if (refuseSave) return false;
    *data = chunk.data();
    *size = chunk.size();
    return true;
  }
  void saveChunkEnd() override { ++saveEnds; }
  bool loadChunk(const void* data, size_t size) override {
    loaded.emplace_back(static_cast<const char*>(data), size);
    return !refuseLoad;
  }
};

struct Manager : PFileDialogManager {
  FileDialogProcess* process = nullptr;
  FileDialogCompletion completion;
  int runs = 0;
  bool isDialogIdle(const char*, const char*, const tvgstring&, bool, void*) override {
    return !process;
  }
  void runDialog(FileDialogProcess* p, FileDialogCompletion* c) override {
    process = p;
    completion = *c;
    ++runs;
  }
  void finish() {
    std::vector<tvgstring> out;
    for (int i = 0; i < 1000 && process->poll(&out); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    process = nullptr;
    completion(out);
  }
};

// A home folder, a log and a stand-in zenity that prints the given path.
struct StateFilesTest : ::testing::Test {
  ScratchFolder home;
  ScopedEnv env{"HOME", home.path().c_str()};
  ConsoleLogger logger;
  FakePort port;
  bool started = true;
  int inits = 0;
  StateFiles files{port, [this] { return started; }, [this] { ++inits; }};
  Manager manager;
  tvgstring zenity;
  ScopedEnv display{"DISPLAY", ":0"};  // the dialog program is only asked with a display

  void SetUp() override {
    ASSERT_TRUE(logger.open(home.file("test.log")));
    zenity = home.file("zenity");
    detail::setDialogPrograms(zenity, home.file("no-kdialog"));
  }
  void TearDown() override { detail::setDialogPrograms("", ""); }
  void answer(const std::string& printed) {
    home.write("zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + home.file("args") +
                             "\nprintf '%s' '" + printed + "'\n");
    chmod(zenity.c_str(), 0755);
  }
  std::string log() { return readAll(logger.path()); }
  tvgstring lastPath() {
    tvgstring v;
    getConfigString(kApplicationSection, "lastPath", v, CONFIG_LEVEL_USER);
    return v;
  }
};

TEST_F(StateFilesTest, SaveWritesTheChunkAndRemembersTheFolder) {
  answer(home.file("take") + "\n");
  files.setFileDialogManager(&manager);
  EXPECT_TRUE(files.onSaveChunk());
  ASSERT_TRUE(manager.process);
  manager.finish();
  EXPECT_EQ(readAll(home.file("take.morvane")), port.chunk);
  EXPECT_EQ(port.saveEnds, 1);
  EXPECT_EQ(lastPath(), home.path() + "/");
  EXPECT_NE(readAll(home.file("args")).find("--title=Save morvane file\n"), std::string::npos);

  // The next dialog opens on the remembered folder.
  answer(home.file("take.morvane") + "\n");
  files.onLoadChunk();
  ASSERT_TRUE(manager.process);
  manager.finish();
  const std::string args = readAll(home.file("args"));
  EXPECT_NE(args.find("--filename=" + home.path() + "/\n"), std::string::npos);
  EXPECT_NE(args.find("--title=Load morvane file\n"), std::string::npos);
  ASSERT_EQ(port.loaded.size(), 1u);
  EXPECT_EQ(port.loaded[0], port.chunk);
}

TEST_F(StateFilesTest, CancelChangesNothing) {
  answer("");
  setConfigString(kApplicationSection, "lastPath", "/kept/", CONFIG_LEVEL_USER);
  files.setFileDialogManager(&manager);
  files.onSaveChunk();
  manager.finish();
  files.onLoadChunk();
  manager.finish();
  EXPECT_EQ(lastPath(), "/kept/");
  EXPECT_EQ(port.saveEnds, 0);
  EXPECT_TRUE(port.loaded.empty());
}

TEST_F(StateFilesTest, RequestsWithoutAManagerOrWhileADialogRunsAreIgnored) {
  answer("");
  EXPECT_TRUE(files.onSaveChunk());
  EXPECT_EQ(manager.runs, 0);
  files.setFileDialogManager(&manager);
  files.onSaveChunk();
  files.onLoadChunk();
  EXPECT_EQ(manager.runs, 1);
  manager.finish();
}

TEST_F(StateFilesTest, RefusedChunkWritesNothingButTheFolderIsRemembered) {
  port.refuseSave = true;
  files.saveCompletion({home.file("x.morvane")});
  struct stat st;
  EXPECT_NE(stat(home.file("x.morvane").c_str(), &st), 0);
  EXPECT_EQ(lastPath(), home.path() + "/");
  EXPECT_EQ(port.saveEnds, 0);
  EXPECT_EQ(log().find("\nE:"), std::string::npos);
}

TEST_F(StateFilesTest, FailedSaveKeepsTheOldFileWhole) {
  const tvgstring path = home.file("keep.morvane");
  home.write("keep.morvane", "OLD");
  // A folder that cannot take new files: the temporary file cannot be made.
  chmod(home.path().c_str(), 0555);
  files.saveCompletion({path});
  chmod(home.path().c_str(), 0755);
  if (geteuid() != 0) {
    EXPECT_EQ(readAll(path), "OLD");
    EXPECT_NE(log().find("failed to create file : " + path), std::string::npos);
  }
  EXPECT_EQ(port.saveEnds, 1);
  files.saveCompletion({home.file("missing-folder/x.morvane")});
  EXPECT_NE(log().find("failed to create file : " + home.file("missing-folder/x.morvane")),
            std::string::npos);
}

TEST_F(StateFilesTest, EmptyChunkIsAFailedSaveAndKeepsTheOldFile) {
  const tvgstring path = home.file("keep.morvane");
  home.write("keep.morvane", "OLD");
  port.chunk.clear();
  files.saveCompletion({path});
  EXPECT_EQ(readAll(path), "OLD");
  EXPECT_NE(log().find("failed to save chunk to : " + path), std::string::npos);
  EXPECT_EQ(port.saveEnds, 1);
  // The user default likewise stays as it was, without a message.
  const tvgstring userDefault = StateFiles::userDefaultPath();
  ASSERT_FALSE(userDefault.empty());
  files.saveDefault();
  struct stat st;
  EXPECT_NE(stat(userDefault.c_str(), &st), 0);
  EXPECT_EQ(port.saveEnds, 2);
}

TEST(StateFile, WriteFailureIsReportedAndLeavesNoTemporaryFile) {
  ScratchFolder folder;
  const std::string big(1 << 20, 'x');
  EXPECT_EQ(writeStateFile(folder.file("ok.morvane"), big.data(), big.size()), StateFileResult::Ok);
  EXPECT_EQ(readAll(folder.file("ok.morvane")), big);
  struct stat st;
  ASSERT_EQ(stat(folder.file("ok.morvane").c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  // Rename onto a folder fails after the bytes were written: reported, nothing left behind.
  mkdir(folder.file("dir.morvane").c_str(), 0755);
  EXPECT_EQ(writeStateFile(folder.file("dir.morvane"), "ab", 2), StateFileResult::WriteFailed);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 2);
}

TEST(StateFile, ReadsAreWholeOrErrors) {
  ScratchFolder folder;
  std::vector<uint8_t> bytes{1};
  struct Case {
    const char* name;
    StateFileResult expected;
  } cases[] = {{"missing", StateFileResult::CannotOpen}, {"", StateFileResult::CannotOpen}};
  for (const Case& c : cases)
    EXPECT_EQ(readStateFile(folder.file(c.name), bytes), c.expected) << c.name;
  folder.write("empty", "");
  EXPECT_EQ(readStateFile(folder.file("empty"), bytes), StateFileResult::CannotRead);
  EXPECT_TRUE(bytes.empty());
  folder.write("one", std::string("a\0b", 3));
  EXPECT_EQ(readStateFile(folder.file("one"), bytes), StateFileResult::Ok);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 0, 'b'}));
  // A file whose size says more than it can deliver (a procfs file reads short).
  EXPECT_NE(readStateFile("/proc/self/status", bytes), StateFileResult::Ok);
  // Larger than any chunk the engine takes: refused before anything is read (sparse files).
  for (const auto& [size, expected] :
       {std::pair{kMaxStateFileBytes, StateFileResult::Ok},
        std::pair{kMaxStateFileBytes + 1, StateFileResult::CannotRead},
        std::pair{size_t{1} << 36, StateFileResult::CannotRead}}) {
    const tvgstring path = folder.file("sparse");
    folder.write("sparse", "");
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    EXPECT_EQ(readStateFile(path, bytes), expected) << size;
    EXPECT_EQ(bytes.size(), expected == StateFileResult::Ok ? size : 0u);
  }
  bytes.clear();
  bytes.shrink_to_fit();
}

TEST_F(StateFilesTest, LoadErrorsAreLoggedAndSendNothing) {
  home.write("empty.morvane", "");
  files.innerLoadChunk(home.file("empty.morvane"));
  files.innerLoadChunk(home.file("absent.morvane"));
  home.write("bad.morvane", "junk");
  port.refuseLoad = true;
  files.innerLoadChunk(home.file("bad.morvane"));
  const std::string text = log();
  EXPECT_NE(text.find("load chunk cannot read file : " + home.file("empty.morvane")),
            std::string::npos);
  EXPECT_NE(text.find("load chunk cannot open file : " + home.file("absent.morvane")),
            std::string::npos);
  EXPECT_NE(text.find("load chunk failed for file : " + home.file("bad.morvane")),
            std::string::npos);
  EXPECT_EQ(port.loaded, std::vector<std::string>{"junk"});
  EXPECT_EQ(inits, 0);
}

TEST_F(StateFilesTest, LoadBeforeTheEngineStartedStartsItFirst) {
  started = false;
  home.write("s.morvane", "S");
  files.innerLoadChunk(home.file("s.morvane"));
  EXPECT_EQ(inits, 1);
  EXPECT_NE(log().find("innerLoadChunk init Engine"), std::string::npos);
}

TEST_F(StateFilesTest, UserDefaultRoundTrip) {
  EXPECT_FALSE(files.loadDefault());
  files.saveDefault();
  const tvgstring path = StateFiles::userDefaultPath();
  EXPECT_EQ(path, home.path() + "/.config/Tolvar/kelvatone C64/default.morvane");
  EXPECT_EQ(readAll(path), port.chunk);
  EXPECT_TRUE(files.loadDefault());
  EXPECT_EQ(port.loaded, std::vector<std::string>{port.chunk});
  EXPECT_EQ(lastPath(), "");
}

TEST_F(StateFilesTest, UnwritableDefaultFolderLeavesNoFileAndNoMessage) {
  const tvgstring folder = home.path() + "/.config/Tolvar/kelvatone C64";
  std::filesystem::create_directories(folder);
  chmod(folder.c_str(), 0555);
  files.saveDefault();
  chmod(folder.c_str(), 0755);
  if (geteuid() != 0) {
    EXPECT_FALSE(std::filesystem::exists(folder + "/default.morvane"));
    EXPECT_EQ(log().find("\nE:"), std::string::npos);
  }
  EXPECT_EQ(port.saveEnds, 1);
}

}  // namespace
}  // namespace tolvar::samplerapp
