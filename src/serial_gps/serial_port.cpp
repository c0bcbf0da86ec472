#include "serial_gps/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "app/error_text.hpp"

namespace qv::serial_gps {
namespace {

struct BaudEntry {
  std::uint32_t rate;
  speed_t code;
};

constexpr std::array<BaudEntry, 31> kStandardBauds = {{
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {500000, B500000},
    {576000, B576000},
    {921600, B921600},
    {1000000, B1000000},
    {1152000, B1152000},
    {1500000, B1500000},
    {2000000, B2000000},
    {2500000, B2500000},
    {3000000, B3000000},
    {3500000, B3500000},
    {4000000, B4000000},
    {0, B0},
}};

bool find_standard_baud(std::uint32_t rate, speed_t& code) {
  for (const BaudEntry& e : kStandardBauds) {
    if (e.rate == rate) {
      code = e.code;
      return true;
    }
  }
  return false;
}

// Whether the kernel's tty driver table names this device number as a serial port
// or a pseudo-terminal slave. Opening other character devices can have effects of
// their own (a watchdog starts counting, /dev/tty is the caller's terminal), so they
// are never opened. Without a readable table the terminal test after opening stands
// alone.
bool is_serial_tty_device(dev_t device) {
  std::ifstream drivers("/proc/tty/drivers");
  if (!drivers)
    return true;
  unsigned major_number = major(device);
  unsigned minor_number = minor(device);
  std::string line;
  while (std::getline(drivers, line)) {
    // Columns: driver name, node name, major, minor or minor range, type.
    std::istringstream cols(line);
    std::string driver, node, minors, type;
    unsigned drv_major = 0;
    if (!(cols >> driver >> node >> drv_major >> minors >> type))
      continue;
    if (drv_major != major_number || (type != "serial" && type != "pty:slave"))
      continue;
    unsigned low = 0, high = 0;
    std::size_t dash = minors.find('-');
    low = static_cast<unsigned>(std::strtoul(minors.c_str(), nullptr, 10));
    high = dash == std::string::npos
               ? low
               : static_cast<unsigned>(std::strtoul(minors.c_str() + dash + 1, nullptr, 10));
    if (minor_number >= low && minor_number <= high)
      return true;
  }
  return false;
}

// The checks before anything is opened: a path under /dev (after symbolic links,
// such as those of /dev/serial/by-id) naming a serial character device. Returns the
// resolved path, or sets `error`.
std::string checked_device_path(const std::string& name, int& error, dev_t& device) {
  error = 0;
  // A NUL inside would make the system see a shorter name than the one checked.
  if (!name.starts_with("/dev/") || name.find('\0') != std::string::npos) {
    error = ENOENT;
    return {};
  }
  char resolved[PATH_MAX];
  if (::realpath(name.c_str(), resolved) == nullptr) {
    error = errno;
    return {};
  }
  std::string path = resolved;
  struct stat st;
  if (!path.starts_with("/dev/")) {
    error = ENOENT;
  } else if (::stat(path.c_str(), &st) != 0) {
    error = errno;
  } else if (!S_ISCHR(st.st_mode) || !is_serial_tty_device(st.st_rdev)) {
    error = ENOTTY;
  } else {
    device = st.st_rdev;
  }
  return path;
}

int configure_line(int fd, std::uint32_t baud_rate) {
  struct termios t;
  if (::tcgetattr(fd, &t) != 0)
    return errno;
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // Reads never block in the driver: poll() carries the time-out.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  speed_t code = B9600;
  bool standard = find_standard_baud(baud_rate, code);
  if (standard && (::cfsetispeed(&t, code) != 0 || ::cfsetospeed(&t, code) != 0))
    return errno;
  if (::tcsetattr(fd, TCSANOW, &t) != 0)
    return errno;
  if (!standard) {
    if (int e = set_custom_baud_rate(fd, baud_rate))
      return e;
  }
  // Both control lines off. A pseudo-terminal has no modem lines and refuses this.
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)::ioctl(fd, TIOCMBIC, &lines);
  return 0;
}

}  // namespace

std::variant<SerialPort, std::string> SerialPort::open(const std::string& name,
                                                       std::uint32_t baud_rate) {
  int error = 0;
  dev_t device = 0;
  std::string path = checked_device_path(name, error, device);
  if (error)
    return os_error(error);
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return os_error(errno);
  SerialPort port(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return os_error(errno);
  // The same device as checked (the path may have changed in between) and a terminal.
  if (!S_ISCHR(st.st_mode) || st.st_rdev != device || !::isatty(fd))
    return os_error(ENOTTY);
  // TIOCEXCL keeps other processes out, but not root; the lock covers every opener
  // that asks, this application's own next connection included.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return os_error(errno == EWOULDBLOCK ? EBUSY : errno);
  if (::ioctl(fd, TIOCEXCL) != 0)
    return os_error(errno);
  if (int e = configure_line(fd, baud_rate))
    return os_error(e);
  return port;
}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void SerialPort::close() noexcept {
  if (fd_ < 0)
    return;
  (void)::ioctl(fd_, TIOCNXCL);
  ::close(fd_);  // also releases the lock
  fd_ = -1;
}

ReadOutcome SerialPort::read(char* buffer, std::size_t capacity, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0)
      left = std::chrono::milliseconds(0);
    struct pollfd p {
      fd_, POLLIN, 0
    };
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      return {ReadOutcome::kError, 0, os_error(errno)};
    }
    if (ready == 0)
      return {ReadOutcome::kTimeout, 0, {}};
    if (p.revents & POLLNVAL)
      return {ReadOutcome::kError, 0, os_error(EBADF)};
    ssize_t n = ::read(fd_, buffer, capacity);
    if (n > 0)
      return {ReadOutcome::kData, static_cast<std::size_t>(n), {}};
    if (n == 0)
      return {ReadOutcome::kEnd, 0, {}};
    if (errno == EINTR || errno == EAGAIN)
      continue;  // a wake-up without data: wait out the rest of the time-out
    return {ReadOutcome::kError, 0, os_error(errno)};
  }
}

}  // namespace qv::serial_gps
