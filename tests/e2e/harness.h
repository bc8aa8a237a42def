// Runs the built plr as a separate process on a fresh temporary home and
// working directory, with the environment set explicitly.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace plr::e2e {

struct ProcResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] with the rest; env is the complete environment.
ProcResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& cwd, const std::string& input = "");

std::vector<std::string> splitLines(const std::string& text);
std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text, unsigned mode = 0644);
bool exists(const std::string& path);
// Processes other than this one with an argument that begins with prefix,
// each with its arguments.
std::vector<std::pair<int, std::vector<std::string>>> processesWithArgument(const std::string& prefix);
// A loopback port nothing listens on now.
uint16_t freePort();

// A temporary world: root/ holds "profile" (HOME), "home"
// (SOLVANE_OS_V3_HOME), "host" (SOLVANE_OS_HOST_HOME) and "work" (the working
// directory, with the shipped configs/ copied in).
class PlrTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  ProcResult plr(const std::vector<std::string>& args, const std::string& input = "");
  std::map<std::string, std::string> env;
  std::string root, profile, home, host, work;
};

}  // namespace plr::e2e
