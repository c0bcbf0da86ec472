#include "shell/relaunch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::shell {

std::filesystem::path running_program_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

std::optional<std::string> relaunch(const std::filesystem::path& program,
                                    const std::vector<std::string>& args) {
  // Taken before the fork: the child may call async-signal-safe functions only.
  const std::string file = program.empty() ? "/proc/self/exe" : program.string();
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    return std::string("pipe: ") + std::strerror(errno);

  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return std::string("fork: ") + std::strerror(error);
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. Every descriptor above the
    // standard three (page server connections, the web view's sockets) is closed on
    // exec.
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      rlimit limit{};
      const long last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                            ? static_cast<long>(limit.rlim_cur)
                            : 65536;
      for (long fd = 3; fd < last; ++fd)
        fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    execv(file.c_str(), argv.data());
    const int error = errno;
    (void)!write(report[1], &error, sizeof(error));
    _exit(127);
  }
  close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof(error));
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof(error))) {
    return "cannot execute " + file + ": " + std::strerror(error);
  }
  return std::nullopt;
}

}  // namespace qv::shell
