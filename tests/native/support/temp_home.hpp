#pragma once

// A temporary home for a test: XDG_DATA_HOME and XDG_STATE_HOME point into a fresh
// folder for the life of the object, and the folder is removed afterwards.

#include <filesystem>
#include <string>

namespace qv::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_home() const { return root_ / "data"; }
  std::filesystem::path state_home() const { return root_ / "state"; }
  // The app data folder for `identifier`.
  std::filesystem::path app_dir(const std::string& identifier) const {
    return data_home() / identifier;
  }

 private:
  std::filesystem::path root_;
  std::string saved_data_, saved_state_;
  bool had_data_ = false, had_state_ = false;
};

// Reads a whole file as bytes.
std::string read_file(const std::filesystem::path& path);
// Writes bytes to a file, creating its folder.
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace qv::test
