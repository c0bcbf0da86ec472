#pragma once

// The serial ports present on a Linux machine, read from sysfs: the tty class, each
// port's device ancestry (USB vendor and product ids and product name, PCI,
// Bluetooth). It only reads files; it opens no port.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::serial_gps {

enum class PortKind { kUsb, kPci, kBluetooth, kOther };

struct PortInfo {
  std::string name;  // the device path, e.g. /dev/ttyUSB0
  PortKind kind = PortKind::kOther;
  std::uint16_t vendor_id = 0;         // kUsb only
  std::uint16_t product_id = 0;        // kUsb only
  std::optional<std::string> product;  // kUsb only, the device's product name
};

// Ports in name order. Skipped: terminals without a device behind them (virtual
// consoles, ptmx) except Bluetooth RFCOMM ports, and serial ports that the driver
// reports as having no UART (type 0, the legacy placeholders ttyS0 to ttyS31).
// `sysfs_root` is /sys on a real system; tests pass a fixture tree.
std::vector<PortInfo> enumerate_serial_ports(const std::filesystem::path& sysfs_root);

}  // namespace qv::serial_gps
