// The process services: the command line built from the arguments, the version, messages and the exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "process_state.h"
#include "test_support.h"

namespace {

struct CommandLineCase {
  const char* label;
  std::vector<std::string> arguments;
  std::optional<std::u16string> expected;  // nothing: the arguments are refused
};

class CommandLineTest : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, BuiltFromTheArguments) {
  const CommandLineCase& c = GetParam();
  EXPECT_EQ(platform::BuildCommandLine(c.arguments), c.expected);

  std::vector<std::string> arguments = c.arguments;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ASSERT_EQ(platform::SetProcessArguments(static_cast<int>(arguments.size()), argv.data()),
            c.expected.has_value());
  if (!c.expected) return;
  const WCHAR* line = GetCommandLineW();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(std::u16string(line), *c.expected);
  EXPECT_EQ(GetCommandLineW(), line);  // the same buffer every time
}

// The name must end where arguments[0] ends, whatever it holds, so the tail is exactly the joined arguments.
INSTANTIATE_TEST_SUITE_P(
    Process, CommandLineTest,
    testing::Values(
        CommandLineCase{"name_only", {"tojpeg"}, u"tojpeg"},
        CommandLineCase{"one_argument", {"./tojpeg", "photo.png"}, u"./tojpeg photo.png"},
        CommandLineCase{"arguments_joined", {"tojpeg", "my", "photo.png"}, u"tojpeg my photo.png"},
        CommandLineCase{"argument_with_blank_as_given", {"tojpeg", "my photo.png"}, u"tojpeg my photo.png"},
        CommandLineCase{"argument_with_quotes_as_given", {"tojpeg", "\"a\".png"}, u"tojpeg \"a\".png"},
        CommandLineCase{"tab_first_is_kept", {"tojpeg", "\tx.png"}, u"tojpeg \tx.png"},
        CommandLineCase{"empty_argument_alone", {"tojpeg", ""}, u"tojpeg "},
        CommandLineCase{
            "name_with_blank_quoted", {"/opt/my tools/tojpeg", "a.png"}, u"\"/opt/my tools/tojpeg\" a.png"},
        CommandLineCase{"name_with_tab_quoted", {"my\ttool", "a.png"}, u"\"my\ttool\" a.png"},
        CommandLineCase{"quote_inside_a_bare_name_kept", {"my\"tool", "a.png"}, u"my\"tool a.png"},
        CommandLineCase{"quote_inside_a_quoted_name_replaced",
                        {"/my \"q\" dir/tojpeg", "a.png"},
                        u"\"/my \uFFFDq\uFFFD dir/tojpeg\" a.png"},
        CommandLineCase{"leading_quote_quoted", {"\"quoted-name", "a.png"}, u"\"\uFFFDquoted-name\" a.png"},
        CommandLineCase{"empty_name_quoted", {"", "a.png"}, u"\"\" a.png"},
        CommandLineCase{"utf8_argument", {"tojpeg", "\303\234ber.png"}, u"tojpeg \u00DCber.png"},
        CommandLineCase{"invalid_byte_escaped",
                        {"tojpeg", "caf\xE9.png"},
                        std::u16string(u"tojpeg caf") + char16_t{0xDCE9} + u".png"},
        CommandLineCase{"no_arguments_at_all", {}, u"tojpeg"},
        // The tail's rules drop blanks after the name: a path that begins with one cannot be handed over.
        CommandLineCase{"leading_blanks_refused", {"tojpeg", "  lead.png"}, std::nullopt},
        CommandLineCase{"empty_first_word_refused", {"tojpeg", "", "x"}, std::nullopt},
        CommandLineCase{"blank_alone_refused", {"tojpeg", " "}, std::nullopt}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return info.param.label; });

TEST(Process, ClosedStandardStreamsAreOpenedOnDevNull) {
  struct stat devNull {};
  ASSERT_EQ(stat("/dev/null", &devNull), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 0 and 2 are a pipe that must stay as it is; 1 is closed.
    dup2(pipeFds[0], 0);
    dup2(pipeFds[1], 2);
    close(1);
    if (!platform::OpenStandardStreams()) _exit(10);
    struct stat status {};
    if (fstat(1, &status) != 0 || status.st_rdev != devNull.st_rdev || !S_ISCHR(status.st_mode)) _exit(11);
    if (fstat(0, &status) != 0 || !S_ISFIFO(status.st_mode)) _exit(12);
    if (fstat(2, &status) != 0 || !S_ISFIFO(status.st_mode)) _exit(13);
    // All three closed: each is opened in turn, and the next file opened lands above them.
    close(0);
    close(1);
    close(2);
    if (!platform::OpenStandardStreams()) _exit(14);
    for (int fd = 0; fd <= 2; ++fd) {
      if (fstat(fd, &status) != 0 || status.st_rdev != devNull.st_rdev) _exit(15 + fd);
    }
    int next = open("/dev/null", O_RDONLY);
    _exit(next > 2 ? 0 : 20);
  }
  close(pipeFds[0]);
  close(pipeFds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Guards on several threads that overlap: nothing written meanwhile reaches descriptor 2, and once the last
// one ends the descriptor is what it was.
TEST(Process, SilencedStderrKeepsWritesAwayUntilTheLastGuardEnds) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(::write(STDERR_FILENO, "before ", 7), 7);
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  {
    platform::SilencedStderr outer;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&started, i] {
        platform::SilencedStderr guard;
        ++started;
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
        [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, "hidden ", 7);
      });
    }
    while (started < 4) std::this_thread::yield();
    ASSERT_EQ(::write(STDERR_FILENO, "hidden ", 7), 7);
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(::write(STDERR_FILENO, "after", 5), 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "before after");
}

TEST(Process, SilencedStderrLeavesAClosedDescriptorClosed) {
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(STDERR_FILENO);
    { platform::SilencedStderr guard; }
    // The next file opened takes the lowest free number, 2 again: the guard closed what it had put there.
    int next = open("/dev/null", O_RDONLY);
    _exit(next == STDERR_FILENO ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Process, VersionIsTheNtFamily) {
  for (DWORD size : {DWORD{148}, DWORD{156}}) {
    unsigned char buffer[160];
    std::memset(buffer, 0xAB, sizeof buffer);
    auto* info = reinterpret_cast<OSVERSIONINFOA*>(buffer);
    info->dwOSVersionInfoSize = size;
    ASSERT_EQ(GetVersionExA(info), TRUE) << size;
    EXPECT_EQ(info->dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    EXPECT_GE(info->dwMajorVersion, 5u);
    EXPECT_NE(info->dwBuildNumber, 0u);
    EXPECT_EQ(info->szCSDVersion[0], '\0');
    EXPECT_EQ(info->dwOSVersionInfoSize, size);
    EXPECT_EQ(buffer[size], 0xAB) << "wrote past the record";
  }
}

TEST(Process, VersionRefusesOtherSizes) {
  for (DWORD size : {DWORD{0}, DWORD{147}, DWORD{152}, DWORD{284}}) {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = size;
    EXPECT_EQ(GetVersionExA(&info), FALSE) << size;
    EXPECT_EQ(info.dwPlatformId, 0u);
  }
  EXPECT_EQ(GetVersionExA(nullptr), FALSE);
}

TEST(Process, MessageBoxWritesToStandardError) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBoxA(nullptr, "Win98 No Support", nullptr, MB_TASKMODAL | MB_SETFOREGROUND), IDOK);
  EXPECT_EQ(MessageBoxA(nullptr, "text", "Caption", MB_OK), IDOK);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Error: Win98 No Support\nCaption: text\n");
}

TEST(Process, ExitProcessFlushesAndEndsWithTheCode) {
  testing_support::TempDir dir;
  std::string outPath = (dir / "out").string();
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (std::freopen(outPath.c_str(), "w", stdout) == nullptr) _exit(100);
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    std::fputs("still buffered", stdout);
    ExitProcess(42);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  std::vector<uint8_t> out = testing_support::ReadFileBytes(dir / "out");
  EXPECT_EQ(std::string(out.begin(), out.end()), "still buffered");
}

}  // namespace
