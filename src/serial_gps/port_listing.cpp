/*
 * Turns the ports found in sysfs into name and kind texts, logs them and shapes the JSON reply.
 * list_serial_ports passes each enumerated port through port_type_text; the resulting entries go
 * to the log line by way of debug_list and are returned, and the command handler gives them to
 * serial_port_entries_json.
 */
#include "serial_gps/port_listing.hpp"

#include <cstdio>
#include <exception>

#include "app/logging.hpp"
#include "serial_gps/reader.hpp"

namespace qv::serial_gps {
namespace {

std::string hex4(std::uint16_t value) {
  char text[8];
  // Padded with zeros to four digits, so 0xa5 gives 00a5; a 16-bit value never needs more, and the
  // end mark still fits.
  std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value));
  return text;
}

void append_escaped(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would be taken for control
    // characters in the test below.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char code[12];
          std::snprintf(code, sizeof code, "\\u{%x}", u);
          out += code;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string port_type_text(const PortInfo& port) {
  switch (port.kind) {
    case PortKind::kUsb: {
      std::string text = "USB (VID:" + hex4(port.vendor_id) + " PID:" + hex4(port.product_id);
      if (port.product)
        text += " " + *port.product;
      return text + ")";
    }
    case PortKind::kPci:
      return "PCI";
    case PortKind::kBluetooth:
      return "Bluetooth";
    case PortKind::kOther:
      break;
  }
  return "Unknown";
}

std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0)
      out += ", ";
    append_escaped(out, texts[i]);
  }
  return out + "]";
}

std::vector<SerialPortEntry> list_serial_ports(const std::filesystem::path& sysfs_root) {
  std::vector<SerialPortEntry> entries;
  try {
    for (const PortInfo& port : enumerate_serial_ports(sysfs_root))
      entries.push_back({port.name, port_type_text(port)});
  } catch (const std::exception&) {
    // An enumeration failure is an empty list; its text goes nowhere.
    entries.clear();
  }
  // Built for the log line only. A product name may hold quotes or control characters, which
  // debug_list escapes so that they cannot break up the line.
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (const SerialPortEntry& e : entries)
    texts.push_back(e.name + "(" + e.port_type + ")");
  log_info(kLogTarget, "list_serial_ports: found " + std::to_string(entries.size()) +
                           " port(s): " + debug_list(texts));
  return entries;
}

Json serial_port_entries_json(const std::vector<SerialPortEntry>& entries) {
  // Starting from an array makes an empty list go out as [] and not as null.
  Json out = Json::array();
  for (const SerialPortEntry& e : entries) {
    Json item = Json::object();
    item["name"] = e.name;
    item["port_type"] = e.port_type;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace qv::serial_gps
