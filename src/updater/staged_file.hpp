#pragma once

// The new program file while it arrives: a file of its own beside the program (the
// same folder, so that the final rename replaces the program in one step), created
// exclusively and readable by the owner only until it has been verified. Unless it is
// installed, it is removed when this object goes, so a failed update leaves the folder
// as it was.

#include <cstddef>
#include <filesystem>
#include <optional>

#include "updater/outcome.hpp"

namespace qv::updater {

class StagedFile {
 public:
  static Outcome<StagedFile> create(const std::filesystem::path& target);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();

  std::optional<Failure> write(const void* data, std::size_t size);

  // Makes the file executable (0755), flushes it, renames it over the target and
  // flushes the folder. Call only after the contents are verified.
  std::optional<Failure> install();

  const std::filesystem::path& path() const { return temp_; }

 private:
  StagedFile(std::filesystem::path target, std::filesystem::path temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  void discard() noexcept;

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  bool installed_ = false;
};

}  // namespace qv::updater
