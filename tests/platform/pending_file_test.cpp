// Pending files of both kinds: what the directory holds while one is written, when it is committed or
// dropped, and when the process is stopped by a signal meanwhile.
#include "pending_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::PendingFile;
using platform::PendingKind;
using testing_support::EntryNames;
using testing_support::ReadFileBytes;

bool WriteText(int fd, const std::string& text) {
  return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

class PendingFileTest : public testing::TestWithParam<PendingKind> {
 protected:
  void SetUp() override {
    directory_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory_, 0);
  }
  void TearDown() override { close(directory_); }

  testing_support::TempDir dir_;
  int directory_ = -1;
};

TEST_P(PendingFileTest, IsNamedOnlyWhenCommitted) {
  testing_support::WriteFileBytes(dir_ / "old.jpg", {'o', 'l', 'd'});
  fs::create_symlink("old.jpg", dir_ / "link.jpg");
  for (const char* name : {"new.jpg", "old.jpg", "link.jpg"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> before = EntryNames(dir_.path());
    PendingFile pending;
    ASSERT_EQ(pending.Create(directory_, name, GetParam()), 0);
    EXPECT_EQ(pending.kind(), GetParam()) << "this file system has unnamed files";
    ASSERT_TRUE(WriteText(pending.fd(), std::string("new ") + name));
    std::vector<std::string> during = EntryNames(dir_.path());
    // An unnamed file is nowhere in the directory; a named one is there under one hidden name only.
    EXPECT_EQ(during.size(), before.size() + (GetParam() == PendingKind::kNamed ? 1 : 0));
    ASSERT_EQ(pending.Commit(), 0);
    EXPECT_FALSE(fs::is_symlink(dir_ / name));
    std::vector<uint8_t> bytes = ReadFileBytes(dir_ / name);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("new ") + name);
  }
  EXPECT_EQ(EntryNames(dir_.path()), (std::vector<std::string>{"link.jpg", "new.jpg", "old.jpg"}));
}

TEST_P(PendingFileTest, DroppedLeavesNothing) {
  testing_support::WriteFileBytes(dir_ / "old.jpg", {'o', 'l', 'd'});
  {
    PendingFile pending;
    ASSERT_EQ(pending.Create(directory_, "old.jpg", GetParam()), 0);
    ASSERT_TRUE(WriteText(pending.fd(), "half a picture"));
  }
  EXPECT_EQ(EntryNames(dir_.path()), std::vector<std::string>{"old.jpg"});
  EXPECT_EQ(ReadFileBytes(dir_ / "old.jpg"), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

TEST_P(PendingFileTest, LongestNamesFit) {
  // A destination name of the longest length there is: a temporary name must not need more.
  std::string name(NAME_MAX - 4, 'n');
  name += ".jpg";
  PendingFile pending;
  ASSERT_EQ(pending.Create(directory_, name, GetParam()), 0);
  ASSERT_TRUE(WriteText(pending.fd(), "long"));
  ASSERT_EQ(pending.Commit(), 0);
  EXPECT_EQ(EntryNames(dir_.path()), std::vector<std::string>{name});
}

// A child makes a pending file, writes to it and is stopped by `signal` (SIGXFSZ: by writing past its file
// size limit). Returns how the child ended.
int StopWhileWriting(int directory, PendingKind kind, int signal, bool ignored = false) {
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    // As a shell starts a command: the signal's default disposition, or ignored.
    ::signal(signal, ignored ? SIG_IGN : SIG_DFL);
    PendingFile pending;
    if (pending.Create(directory, "photo.jpg", kind) != 0) _exit(100);
    if (!WriteText(pending.fd(), "the first rows")) _exit(101);
    if (signal == SIGXFSZ) {
      rlimit limit{4096, 4096};
      setrlimit(RLIMIT_FSIZE, &limit);
      std::string more(1024, 'x');
      for (int i = 0; i < 8; ++i) WriteText(pending.fd(), more);
    } else {
      raise(signal);
    }
    // Only a process that ignores the signal goes on, and then its file is completed as usual.
    if (signal == SIGXFSZ) _exit(102);
    _exit(pending.Commit() == 0 ? 0 : 103);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

TEST_P(PendingFileTest, StopSignalsLeaveNothing) {
  testing_support::WriteFileBytes(dir_ / "photo.jpg", {'o', 'l', 'd'});
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) {
    SCOPED_TRACE(strsignal(signal));
    int status = StopWhileWriting(directory_, GetParam(), signal);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal) << "the process dies of the signal it was sent";
    EXPECT_EQ(EntryNames(dir_.path()), std::vector<std::string>{"photo.jpg"});
    EXPECT_EQ(ReadFileBytes(dir_ / "photo.jpg"), (std::vector<uint8_t>{'o', 'l', 'd'}));
  }
}

TEST_P(PendingFileTest, AnIgnoredSignalStaysIgnored) {
  // As under nohup: the hang-up does not stop the process, which completes its file.
  int status = StopWhileWriting(directory_, GetParam(), SIGHUP, true);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(EntryNames(dir_.path()), std::vector<std::string>{"photo.jpg"});
}

INSTANTIATE_TEST_SUITE_P(Kinds, PendingFileTest, testing::Values(PendingKind::kUnnamed, PendingKind::kNamed),
                         [](const testing::TestParamInfo<PendingKind>& info) {
                           return info.param == PendingKind::kUnnamed ? "unnamed" : "named";
                         });

}  // namespace
