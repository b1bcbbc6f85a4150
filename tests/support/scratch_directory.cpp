/*
 * Makes a uniquely named directory and ties its removal to the object's lifetime.
 */
#include "support/scratch_directory.hpp"

#include <stdexcept>
#include <system_error>

#include <stdlib.h>

namespace korvane::testing {

ScratchDirectory::ScratchDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in `pattern`, so path_ is set afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch directory");
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  if (kept_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace korvane::testing
