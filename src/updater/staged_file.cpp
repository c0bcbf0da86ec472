/*
 * Carries a new program from a temporary file to the target's place: create opens it, write
 * appends to it, install publishes it, and the destructor removes what was not installed. Two
 * members hold the ownership: fd_ is -1 once nothing is open here, and installed_ is true once
 * this object has no file to remove, whether it was renamed, moved to another object or deleted.
 * discard relies on both and may therefore run more than once.
 */
#include "updater/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "app/error_text.hpp"
#include "app/fd_io.hpp"

namespace qv::updater {
namespace {

std::string random_suffix() {
  std::random_device source;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each draw gives four digits, one from the low half of each of its bytes, so the suffix has 16.
  for (int i = 0; i < 4; ++i) {
    const unsigned value = source();
    for (int shift = 0; shift < 32; shift += 8)
      out += kHex[(value >> shift) & 0xf];
  }
  return out;
}

}  // namespace

Outcome<StagedFile> StagedFile::create(const std::filesystem::path& target) {
  const std::filesystem::path folder = target.parent_path();
  int error = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Built by appending: GCC 12 at -O3 reports a false -Wrestrict for "literal" + temporary.
    std::string name = ".";
    name += target.filename().string();
    name += ".update-";
    name += random_suffix();
    std::filesystem::path temp = folder / name;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
      return StagedFile(target, std::move(temp), fd);
    error = errno;
    // Only a taken name is worth another try with a new suffix; other errors end the loop at once.
    if (error != EEXIST)
      break;
  }
  return Failure{"Cannot create the update file in " + quote_path(folder) + ": " + os_error(error)};
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      installed_(other.installed_) {
  other.fd_ = -1;
  other.installed_ = true;  // the moved-from object owns no file any more
}

StagedFile::~StagedFile() {
  discard();
}

void StagedFile::discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!installed_) {
    ::unlink(temp_.c_str());
    installed_ = true;
  }
}

std::optional<Failure> StagedFile::write(const void* data, std::size_t size) {
  if (const int error = write_all(fd_, data, size))
    return Failure{"Cannot write the update file " + quote_path(temp_) + ": " + os_error(error)};
  return std::nullopt;
}

std::optional<Failure> StagedFile::install() {
  // The error number arrives by value, read before discard can change errno. temp_ still holds the
  // path for the text after the file is gone.
  const auto failed = [this](const char* step, int error) {
    discard();
    return Failure{std::string("Cannot ") + step + " " + quote_path(temp_) + ": " +
                   os_error(error)};
  };
  if (::fchmod(fd_, 0755) != 0)
    return failed("make executable", errno);
  // The contents must reach the disk before the rename, or a crash could leave the target's name
  // on an incomplete file.
  if (::fsync(fd_) != 0)
    return failed("flush", errno);
  const int fd = fd_;
  // Given up before the close, so that discard does not close the same number again if close
  // fails.
  fd_ = -1;
  if (::close(fd) != 0)
    return failed("close", errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    discard();
    return Failure{"Cannot put the update in place of " + quote_path(target_) + ": " +
                   os_error(error)};
  }
  installed_ = true;
  // The new program is in place either way; the flush only makes the rename last.
  const int folder = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return std::nullopt;
}

}  // namespace qv::updater
