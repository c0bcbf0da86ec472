/*
 * Writes buffers through raw POSIX calls and reports failure as an errno value instead of
 * throwing. replace_file builds on write_all and keeps the first error it meets, skipping later
 * steps but still closing the descriptor.
 */
#include "app/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace qv {

// A short write is no error: the loop goes on from the bytes already done, and EINTR repeats the
// same piece.
int write_all(int fd, const void* data, std::size_t size) noexcept {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int replace_file(const std::filesystem::path& path, const void* data, std::size_t size,
                 mode_t mode) noexcept {
  static std::atomic<unsigned> sequence{0};
  try {
    const std::string temp = path.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                             std::to_string(sequence.fetch_add(1));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
      return errno;
    int err = write_all(fd, data, size);
    // The data has to reach the disk before the rename; otherwise a crash could leave the final
    // name on an incomplete file.
    if (err == 0 && ::fsync(fd) != 0)
      err = errno;
    if (::close(fd) != 0 && err == 0)
      err = errno;
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0)
      err = errno;
    if (err != 0) {
      ::unlink(temp.c_str());
      return err;
    }
    // A failure here still leaves a complete file, old or new.
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return 0;
  } catch (...) {
    return ENOMEM;  // forming the temporary name
  }
}

}  // namespace qv
