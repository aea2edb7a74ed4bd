// A plain driver for the fuzz targets in builds without libFuzzer: runs the
// target once over each file named, and over every file in each directory
// named, so that the kept inputs replay with the other tests.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "fuzz/support.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg{argv[i]};
    if (fs::is_directory(arg)) {
      for (const auto& entry : fs::directory_iterator{arg}) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      files.push_back(arg);
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::cerr << "no inputs\n";
    return 1;
  }
  for (const fs::path& file : files) {
    std::ifstream in{file, std::ios::binary};
    if (!in) {
      std::cerr << "cannot read " << file << "\n";
      return 1;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    std::cerr << "running " << file.string() << "\n";
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::cerr << "ran " << files.size() << " inputs\n";
  // Threads a target started (servers, the fake's connections) may still be
  // at work: the process ends in place, as the program does, rather than
  // run the libraries' exit-time clean-up under them. Leaks are looked for
  // first, as at a normal exit.
#ifdef __SANITIZE_ADDRESS__
  __lsan_do_leak_check();
#endif
  std::cerr.flush();
  std::_Exit(0);
}
