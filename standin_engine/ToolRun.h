#pragma once

// For tests that run a command-line tool: its exit code and everything it printed, what it left
// in a folder, and the WAVE files the render tool writes.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tolvar::testing {

struct ToolRun {
  int code;            // -1 when the command could not run or did not exit
  std::string output;  // stdout and stderr
};

inline ToolRun runTool(const std::string& command) {
  ToolRun result{-1, {}};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  std::array<char, 512> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe)) result.output += buffer.data();
  const int status = pclose(pipe);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The name of an entry of `folder` (hidden ones too), empty when it holds none: what a tool left.
inline std::string entryIn(const std::string& folder) {
  std::error_code error;
  const std::filesystem::directory_iterator first(folder, error);
  return error || first == std::filesystem::directory_iterator()
             ? std::string()
             : first->path().filename().string();
}

// Left and right of a 32-bit float stereo WAVE file the render tool wrote (44-byte header).
inline void readStereo(const std::string& path, std::vector<float>& left,
                       std::vector<float>& right) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  left.clear();
  right.clear();
  for (size_t at = 44; at + 8 <= bytes.size(); at += 8) {
    float l, r;
    std::memcpy(&l, bytes.data() + at, 4);
    std::memcpy(&r, bytes.data() + at + 4, 4);
    left.push_back(l);
    right.push_back(r);
  }
}

// The left channel alone (the tool's mix is on both channels).
inline std::vector<float> readLeft(const std::string& path) {
  std::vector<float> left, right;
  readStereo(path, left, right);
  return left;
}

}  // namespace tolvar::testing
