/*
 * Gives a test its own XDG data and state folders and puts the process environment back
 * afterwards, next to two helpers for whole-file reading and writing. The environment is shared by
 * the whole process, so lifetimes of two TempHome objects must nest.
 */
#include "support/temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv::test {

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  // The flag keeps "unset" apart from "set but empty", which the saved string alone could not do.
  if (const char* v = std::getenv("XDG_DATA_HOME")) {
    had_data_ = true;
    saved_data_ = v;
  }
  if (const char* v = std::getenv("XDG_STATE_HOME")) {
    had_state_ = true;
    saved_state_ = v;
  }
  ::setenv("XDG_DATA_HOME", data_home().c_str(), 1);
  ::setenv("XDG_STATE_HOME", state_home().c_str(), 1);
}

TempHome::~TempHome() {
  if (had_data_) {
    ::setenv("XDG_DATA_HOME", saved_data_.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  if (had_state_) {
    ::setenv("XDG_STATE_HOME", saved_state_.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
  // The error_code overloads keep the destructor from throwing. Owner rights are added back on the
  // root folder alone, in case a test took them away, since removal needs them.
  std::error_code ec;
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(root_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace qv::test
