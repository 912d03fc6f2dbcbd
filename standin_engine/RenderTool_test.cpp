// Runs the render tool as a program: what it writes, what it says, and its exit codes.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

struct ToolRun {
  int code;
  std::string output;  // stdout and stderr
};

ToolRun run(const std::string& arguments) {
  const std::string command = std::string(RENDER_TOOL_FILE) + " " + arguments + " 2>&1";
  ToolRun result{-1, {}};
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 512> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe)) result.output += buffer.data();
  const int status = pclose(pipe);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string tone() { return std::string("--library ") + TONE_INSTRUMENT_FILE; }

TEST(RenderTool, WritesAWaveFileThatSoxReads) {
  const std::string wav = testing::TempDir() + "render_tool.wav";
  const ToolRun r = run(tone() + " --rate 44100 --seconds 0.5 --note 69:127:0:0.4 " + wav);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("x real time"), std::string::npos) << r.output;

  FILE* sox = popen(("sox --i " + wav + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(sox, nullptr);
  std::string info;
  std::array<char, 256> line{};
  while (fgets(line.data(), line.size(), sox)) info += line.data();
  pclose(sox);
  EXPECT_NE(info.find("Channels       : 2"), std::string::npos) << info;
  EXPECT_NE(info.find("Sample Rate    : 44100"), std::string::npos) << info;
  EXPECT_NE(info.find("22050 samples"), std::string::npos) << info;
  EXPECT_NE(info.find("32-bit Floating Point"), std::string::npos) << info;
  std::ifstream file(wav, std::ios::binary | std::ios::ate);
  EXPECT_EQ(static_cast<long>(file.tellg()), 44 + 22050 * 8);
}

TEST(RenderTool, FailsWithOneLineErrors) {
  const std::string wav = testing::TempDir() + "never.wav";
  struct Case {
    std::string arguments;
    int code;
    std::string says;
  };
  const Case cases[] = {
      {"--library /nonexistent/lib.so " + wav, 1, "instrument library not found"},
      {tone() + " --media /nonexistent/tune.sid " + wav, 1, "media file not found"},
      {tone() + " --rate fast " + wav, 2, "--rate"},
      {tone() + " --note 200 " + wav, 2, "bad --note"},
      {tone() + " --param 5000=1 " + wav, 2, "bad --param"},
      {tone() + " --bogus " + wav, 2, "unknown option --bogus"},
      {tone(), 2, "no output file"},
  };
  for (const Case& c : cases) {
    const ToolRun r = run(c.arguments);
    EXPECT_EQ(r.code, c.code) << c.arguments << "\n" << r.output;
    EXPECT_EQ(r.output.rfind("tolvar-render: error: ", 0), 0u) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
}

}  // namespace
