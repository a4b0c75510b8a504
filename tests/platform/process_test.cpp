// The process services: the command line built from the arguments, the version, messages and the exit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "process_state.h"
#include "test_support.h"

namespace {

struct CommandLineCase {
  const char* label;
  std::vector<std::string> arguments;
  std::u16string expected;
};

class CommandLineTest : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, BuiltFromTheArguments) {
  const CommandLineCase& c = GetParam();
  EXPECT_EQ(platform::BuildCommandLine(c.arguments), c.expected);

  std::vector<std::string> arguments = c.arguments;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  platform::SetProcessArguments(static_cast<int>(arguments.size()), argv.data());
  const WCHAR* line = GetCommandLineW();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(std::u16string(line), c.expected);
  EXPECT_EQ(GetCommandLineW(), line);  // the same buffer every time
}

INSTANTIATE_TEST_SUITE_P(
    Process, CommandLineTest,
    testing::Values(
        CommandLineCase{"name_only", {"tojpeg"}, u"tojpeg"},
        CommandLineCase{"one_argument", {"./tojpeg", "photo.png"}, u"./tojpeg photo.png"},
        CommandLineCase{"arguments_joined", {"tojpeg", "my", "photo.png"}, u"tojpeg my photo.png"},
        CommandLineCase{"argument_with_blank_as_given", {"tojpeg", "my photo.png"}, u"tojpeg my photo.png"},
        CommandLineCase{
            "name_with_blank_quoted", {"/opt/my tools/tojpeg", "a.png"}, u"\"/opt/my tools/tojpeg\" a.png"},
        CommandLineCase{"name_with_tab_quoted", {"my\ttool", "a.png"}, u"\"my\ttool\" a.png"},
        CommandLineCase{"utf8_argument", {"tojpeg", "\303\234ber.png"}, u"tojpeg \u00DCber.png"},
        CommandLineCase{"invalid_byte_escaped",
                        {"tojpeg", "caf\xE9.png"},
                        std::u16string(u"tojpeg caf") + char16_t{0xDCE9} + u".png"},
        CommandLineCase{"empty_argument_kept", {"tojpeg", "", "x"}, u"tojpeg  x"},
        CommandLineCase{"no_arguments_at_all", {}, u"tojpeg"}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return info.param.label; });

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
