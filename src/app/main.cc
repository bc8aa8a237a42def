#include <cstdio>
#include <iostream>

#include "app/commands.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  plr::cli::Args args(argv + 1, argv + argc);
  plr::base::Status st = plr::app::run(args, std::cout);
  std::cout.flush();
  if (!st) {
    std::string line = "plr: " + st.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
