#include "serial_gps/port_enumeration.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string_view>

namespace qv::serial_gps {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> read_attribute(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\n')
    text.pop_back();  // sysfs ends every attribute with one line feed
  return text;
}

std::optional<std::uint16_t> read_hex_id(const fs::path& file) {
  std::optional<std::string> text = read_attribute(file);
  if (!text)
    return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value, 16);
  if (ec != std::errc{} || end != text->data() + text->size() || value > 0xFFFF)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The device node's name under /dev as the kernel announces it (the uevent's DEVNAME,
// "pts/3" for a pseudo-terminal), or nothing when it names none or leaves /dev.
std::optional<std::string> uevent_devname(const fs::path& uevent) {
  std::optional<std::string> text = read_attribute(uevent);
  if (!text)
    return std::nullopt;
  constexpr std::string_view kKey = "DEVNAME=";
  std::string_view rest(*text);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with(kKey))
      continue;
    std::string_view name = line.substr(kKey.size());
    if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos)
      return std::nullopt;
    return std::string(name);
  }
  return std::nullopt;
}

// The bus or class a sysfs device belongs to: the name its `subsystem` link points at.
std::string subsystem_of(const fs::path& device) {
  std::error_code ec;
  fs::path target = fs::read_symlink(device / "subsystem", ec);
  return ec ? std::string() : target.filename().string();
}

// Walks from the port's device up its ancestors; the nearest USB device (a folder
// with idVendor and idProduct) or PCI or Bluetooth device decides the kind.
void classify(const fs::path& device, const fs::path& devices_root, PortInfo& port) {
  std::error_code ec;
  for (fs::path dir = device; !dir.empty() && dir != devices_root && dir != dir.parent_path();
       dir = dir.parent_path()) {
    auto vendor = read_hex_id(dir / "idVendor");
    auto product_id = read_hex_id(dir / "idProduct");
    if (vendor && product_id) {
      port.kind = PortKind::kUsb;
      port.vendor_id = *vendor;
      port.product_id = *product_id;
      port.product = read_attribute(dir / "product");
      return;
    }
    std::string subsystem = subsystem_of(dir);
    if (subsystem == "pci") {
      port.kind = PortKind::kPci;
      return;
    }
    if (subsystem == "bluetooth") {
      port.kind = PortKind::kBluetooth;
      return;
    }
  }
}

}  // namespace

std::vector<PortInfo> enumerate_serial_ports(const fs::path& sysfs_root) {
  std::vector<PortInfo> ports;
  std::error_code ec;
  const fs::path class_dir = sysfs_root / "class" / "tty";
  const fs::path devices_root = fs::weakly_canonical(sysfs_root / "devices", ec);
  std::vector<std::string> names;
  for (fs::directory_iterator it(class_dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    const fs::path entry = class_dir / name;
    PortInfo port;
    port.name = "/dev/" + uevent_devname(entry / "uevent").value_or(name);
    fs::path device = fs::canonical(entry / "device", ec);
    if (ec) {
      // No device behind it: a virtual terminal, except RFCOMM ports, which the
      // Bluetooth stack creates as virtual ttys.
      if (!name.starts_with("rfcomm"))
        continue;
      port.kind = PortKind::kBluetooth;
      ports.push_back(std::move(port));
      continue;
    }
    if (read_attribute(entry / "type") == "0")
      continue;
    classify(device, devices_root, port);
    ports.push_back(std::move(port));
  }
  return ports;
}

}  // namespace qv::serial_gps
