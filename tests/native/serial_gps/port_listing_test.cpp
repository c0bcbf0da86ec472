/*
 * Checks that serial ports are found, named and classified from a sysfs tree. SysfsFixture builds
 * a small tree in the harness's temporary folder, list_serial_ports reads it, and the tests
 * compare the entries as JSON text and look for the log line. The tree has to be complete before
 * the listing runs. Two tests also go through the command of the same name: one with the root set
 * in the application's settings, one with that setting left alone.
 */
#include "serial_gps/port_listing.hpp"

#include <gtest/gtest.h>

#include "pty_harness.hpp"

namespace qv::serial_gps {
namespace {

namespace fs = std::filesystem;

// A small sysfs: the tty class links into the device tree, and each device links to
// its bus, as the kernel lays them out.
class SysfsFixture {
 public:
  explicit SysfsFixture(fs::path root) : root_(std::move(root)) {
    for (const char* bus : {"bus/pci", "bus/usb", "bus/platform", "bus/pnp", "class/tty"})
      fs::create_directories(root_ / bus);
  }

  // A device folder under devices/ belonging to `bus`.
  fs::path device(const std::string& rel, const std::string& bus) {
    fs::path dir = root_ / "devices" / rel;
    fs::create_directories(dir);
    // The link target is relative to the device's own folder, for example ../../../bus/platform
    // for platform/serial8250. Creating an existing link throws, so call this once for each
    // device.
    fs::create_directory_symlink(fs::relative(root_ / "bus" / bus, dir), dir / "subsystem");
    return dir;
  }

  // A null product writes no file, while an empty one writes a file that holds just a line feed;
  // the listing gives the two different texts.
  void usb(const std::string& rel, const char* vendor, const char* product_id,
           const char* product) {
    fs::path dir = device(rel, "usb");
    test::write_file(dir / "idVendor", std::string(vendor) + "\n");
    test::write_file(dir / "idProduct", std::string(product_id) + "\n");
    if (product)
      test::write_file(dir / "product", std::string(product) + "\n");
  }

  // A tty under `parent` (relative to devices/); no parent makes a virtual tty.
  void tty(const std::string& name, const std::string& parent, const char* type = nullptr,
           const char* uevent = nullptr) {
    // A tty with a parent sits two folders below it, so its device link reads "../.."; a virtual
    // tty gets no such link.
    fs::path dir = root_ / "devices" / (parent.empty() ? "virtual" : parent) / "tty" / name;
    fs::create_directories(dir);
    if (!parent.empty())
      fs::create_directory_symlink(fs::relative(root_ / "devices" / parent, dir), dir / "device");
    if (type)
      test::write_file(dir / "type", std::string(type) + "\n");
    if (uevent)
      test::write_file(dir / "uevent", uevent);
    fs::create_directory_symlink(fs::relative(dir, root_ / "class/tty"),
                                 root_ / "class/tty" / name);
  }

 private:
  fs::path root_;
};

TEST(PortListing, ReadsKindsFromTheDeviceTree) {
  test::SerialHarness h;  // for the log file
  fs::path root = h.home.root() / "sys";
  SysfsFixture sys(root);
  // The hub lies below a PCI device, so its ports have both buses above them and must still be
  // reported as USB.
  const std::string hub = "pci0000:00/0000:00:14.0/usb1";
  sys.device("pci0000:00/0000:00:14.0", "pci");
  sys.usb(hub + "/1-1", "067b", "2303", "USB-Serial Controller");
  sys.device(hub + "/1-1/1-1:1.0", "usb");
  // This puts the folder with idVendor two levels above the tty's device; for ttyACM0 it is one
  // level above.
  sys.device(hub + "/1-1/1-1:1.0/ttyUSB0", "usb");  // the usb-serial port device
  sys.tty("ttyUSB0", hub + "/1-1/1-1:1.0/ttyUSB0");
  sys.usb(hub + "/1-2", "00A5", "1b2c", nullptr);
  sys.device(hub + "/1-2/1-2:1.0", "usb");
  sys.tty("ttyACM0", hub + "/1-2/1-2:1.0");
  sys.usb(hub + "/1-3", "ffff", "0000", "");  // a product text that is empty
  sys.device(hub + "/1-3/1-3:1.0", "usb");
  sys.tty("ttyACM1", hub + "/1-3/1-3:1.0");
  sys.device("pci0000:00/0000:00:16.3", "pci");
  sys.tty("ttyS4", "pci0000:00/0000:00:16.3", "4");
  sys.device("pnp0/00:05", "pnp");
  sys.tty("ttyS1", "pnp0/00:05", "4");
  sys.device("platform/serial8250", "platform");
  sys.tty("ttyS0", "platform/serial8250", "0");  // a placeholder without a UART
  sys.tty("tty0", "");
  sys.tty("rfcomm0", "");

  std::vector<SerialPortEntry> entries = list_serial_ports(root);
  // Eight ttys go in and six come out, sorted by name: ttyS0 with type 0 and the virtual tty0 are
  // left out, but rfcomm0 stays although it is virtual. The vendor 00A5 comes back in lower case,
  // and the empty product still leaves its blank before the bracket.
  EXPECT_EQ(serial_port_entries_json(entries).dump(),
            R"j([{"name":"/dev/rfcomm0","port_type":"Bluetooth"},)j"
            R"j({"name":"/dev/ttyACM0","port_type":"USB (VID:00a5 PID:1b2c)"},)j"
            R"j({"name":"/dev/ttyACM1","port_type":"USB (VID:ffff PID:0000 )"},)j"
            R"j({"name":"/dev/ttyS1","port_type":"Unknown"},)j"
            R"j({"name":"/dev/ttyS4","port_type":"PCI"},)j"
            R"j({"name":"/dev/ttyUSB0",)j"
            R"j("port_type":"USB (VID:067b PID:2303 USB-Serial Controller)"}])j");
  EXPECT_EQ(h.count_log("[INFO][app_lib::serial_gps] list_serial_ports: found 6 port(s): "
                        R"j(["/dev/rfcomm0(Bluetooth)", "/dev/ttyACM0(USB (VID:00a5 PID:1b2c))", )j"
                        R"j("/dev/ttyACM1(USB (VID:ffff PID:0000 ))", "/dev/ttyS1(Unknown)", )j"
                        R"j("/dev/ttyS4(PCI)", )j"
                        R"j("/dev/ttyUSB0(USB (VID:067b PID:2303 USB-Serial Controller))"])j"),
            1u);
}

TEST(PortListing, TheNodeNameComesFromTheUevent) {
  test::SerialHarness h;
  fs::path root = h.home.root() / "sys";
  SysfsFixture sys(root);
  sys.device("platform/serial8250", "platform");
  sys.tty("ttyS2", "platform/serial8250", "4", "MAJOR=4\nMINOR=66\nDEVNAME=ttyS2\n");
  sys.device("platform/receiver", "platform");
  sys.tty("gps0", "platform/receiver", nullptr, "MAJOR=136\nDEVNAME=pts/7\n");
  sys.tty("up0", "platform/receiver", nullptr, "DEVNAME=../etc/passwd\n");
  sys.tty("abs0", "platform/receiver", nullptr, "DEVNAME=/etc/passwd\n");
  sys.tty("none0", "platform/receiver", nullptr, "MAJOR=1\n");

  // A DEVNAME may name a subfolder, so gps0 is listed as pts/7. An absolute one, one that climbs
  // with "..", or none at all falls back to the name of the tty's folder. The order follows the
  // folder names, which is why pts/7 stands where gps0 would, before none0.
  EXPECT_EQ(serial_port_entries_json(list_serial_ports(root)).dump(),
            R"j([{"name":"/dev/abs0","port_type":"Unknown"},)j"
            R"j({"name":"/dev/pts/7","port_type":"Unknown"},)j"
            R"j({"name":"/dev/none0","port_type":"Unknown"},)j"
            R"j({"name":"/dev/ttyS2","port_type":"Unknown"},)j"
            R"j({"name":"/dev/up0","port_type":"Unknown"}])j");

  // The command lists the tree the application's settings name.
  h.app.settings.serial_sysfs_root = root;
  CommandResult r = h.call("list_serial_ports");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().size(), 5u);
  EXPECT_EQ(r.value()[1]["name"], "/dev/pts/7");
}

TEST(PortListing, NoPortsOrNoTreeGiveAnEmptyList) {
  test::SerialHarness h;
  fs::path empty = h.home.root() / "sys";
  SysfsFixture sys(empty);
  EXPECT_TRUE(list_serial_ports(empty).empty());
  EXPECT_TRUE(list_serial_ports(h.home.root() / "missing").empty());
  // Both calls are logged, so a missing tree looks the same as one without ports.
  EXPECT_EQ(h.count_log("list_serial_ports: found 0 port(s): []"), 2u);
  EXPECT_EQ(serial_port_entries_json({}).dump(), "[]");
}

TEST(PortListing, DebugListEscapes) {
  // The line feed has a short escape; the control character 01 has none and appears as its hex
  // code in braces.
  EXPECT_EQ(debug_list({"a\"b\\c", "d\n\x01"}), R"j(["a\"b\\c", "d\n\u{1}"])j");
}

// The ports depend on the machine, so only the shape of the entries and the count in the log are
// checked; an empty list passes too.
TEST(PortListing, CommandListsThisMachine) {
  test::SerialHarness h;
  CommandResult r = h.call("list_serial_ports");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value().is_array());
  for (const Json& entry : r.value()) {
    ASSERT_EQ(entry.size(), 2u);
    EXPECT_EQ(entry.begin().key(), "name");
    EXPECT_EQ(entry["name"].get<std::string>().rfind("/dev/", 0), 0u);
    EXPECT_TRUE(entry["port_type"].is_string());
  }
  EXPECT_EQ(
      h.count_log("list_serial_ports: found " + std::to_string(r.value().size()) + " port(s): ["),
      1u);
}

}  // namespace
}  // namespace qv::serial_gps
