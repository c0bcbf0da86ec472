#pragma once

// "list_serial_ports": the present serial ports as the pages see them, a name and a
// short text for the port's kind. Never fails; opens no port.

#include <filesystem>
#include <string>
#include <vector>

#include "app/json.hpp"
#include "serial_gps/port_enumeration.hpp"

namespace qv::serial_gps {

struct SerialPortEntry {
  std::string name;
  std::string port_type;
};

// "USB (VID:00a5 PID:1b2c Product)" (product part only when known), "PCI",
// "Bluetooth" or "Unknown".
std::string port_type_text(const PortInfo& port);

// Enumerates under `sysfs_root`, logs the Info line and returns the entries; an
// enumeration failure gives an empty list.
std::vector<SerialPortEntry> list_serial_ports(const std::filesystem::path& sysfs_root = "/sys");

// The reply: an array of {name, port_type} objects in list order.
Json serial_port_entries_json(const std::vector<SerialPortEntry>& entries);

// Texts in debug-list form: ["a", "b"], with quotes, backslashes and control
// characters escaped.
std::string debug_list(const std::vector<std::string>& texts);

}  // namespace qv::serial_gps
