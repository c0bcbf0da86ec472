// Only <asm/termbits.h> here: it redefines struct termios and cannot share a
// translation unit with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

#include "serial_gps/serial_port.hpp"

namespace qv::serial_gps {

int set_custom_baud_rate(int fd, std::uint32_t baud_rate) noexcept {
  struct termios2 t;
  if (::ioctl(fd, TCGETS2, &t) != 0)
    return errno;
  // Output and input speed bits both say "other": the speeds below hold the rates.
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = baud_rate;
  t.c_ospeed = baud_rate;
  if (::ioctl(fd, TCSETS2, &t) != 0)
    return errno;
  return 0;
}

}  // namespace qv::serial_gps
