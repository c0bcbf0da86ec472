#include "serial_gps/connection.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <variant>

#include "pty_harness.hpp"
#include "serial_gps/serial_port.hpp"

namespace qv::serial_gps {
namespace {

using namespace std::chrono_literals;
using test::PtyPair;
using test::SerialHarness;

const char* kGga = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
const char* kRmc = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n";
const char* kFixJson =
    R"({"lat":48.1173,"lon":11.516666666666667,"speed_mps":11.5235456,"heading":84.4,)"
    R"("accuracy":3.6,"altitude":545.4,"sats":8,"hdop":0.9,"fix_quality":1})";

// Waits until the reader has taken the bytes written last. The pty hands written bytes
// to the reading side a moment later, so an empty queue counts only once the bytes
// have been seen queued, or after long enough for them to have arrived.
bool taken_by_reader(const PtyPair& pty) {
  const auto start = std::chrono::steady_clock::now();
  bool seen = false;
  while (std::chrono::steady_clock::now() - start < 10s) {
    int pending = 0;
    if (::ioctl(pty.slave_fd(), FIONREAD, &pending) != 0)
      return false;
    seen = seen || pending > 0;
    if (pending == 0 && (seen || std::chrono::steady_clock::now() - start > 500ms))
      return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

bool port_is_free(const std::string& path) {
  return std::holds_alternative<SerialPort>(SerialPort::open(path, 9600));
}

TEST(SerialConnection, ReadsFixesUntilTheReceiverGoesAway) {
  SerialHarness h;
  PtyPair pty;
  EXPECT_EQ(h.connect(pty.path()).value(), Json(nullptr));
  EXPECT_TRUE(h.active());  // at once, before any fix

  // A second connect, on the same or another port, leaves the first alone.
  PtyPair other;
  EXPECT_EQ(h.connect(pty.path()).error(), "Already connected");
  EXPECT_EQ(h.connect(other.path()).error(), "Already connected");
  EXPECT_EQ(h.count_log("[WARN][app_lib::serial_gps] connect_serial_gps: already connected, "
                        "rejecting"),
            2u);
  // Exclusive: nobody else gets the port while the reader holds it.
  EXPECT_EQ(std::get<std::string>(SerialPort::open(pty.path(), 9600)),
            "Device or resource busy (os error 16)");

  pty.write(std::string(kGga) + kRmc);
  ASSERT_TRUE(h.events.wait_for("serial-gps-position"));
  pty.close_master();
  ASSERT_TRUE(h.events.wait_for("serial-gps-disconnected"));
  EXPECT_FALSE(h.active());

  auto all = h.events.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (std::pair<std::string, std::string>("serial-gps-position", kFixJson)));
  EXPECT_EQ(all[1], (std::pair<std::string, std::string>("serial-gps-disconnected", "null")));
  const std::string port = pty.path();
  EXPECT_EQ(
      h.count_log("[INFO][app_lib::serial_gps] connect_serial_gps: port=" + port + " baud=9600"),
      2u);
  EXPECT_EQ(h.count_log("[INFO][app_lib::serial_gps] connect_serial_gps: port opened "
                        "successfully"),
            1u);
  EXPECT_EQ(h.count_log("serial_gps: reader thread started for " + port), 1u);
  EXPECT_EQ(h.count_log("[INFO][app_lib::serial_gps] serial_gps: RMC #1 lat=48.117300 "
                        "lon=11.516667 sats=Some(8)"),
            1u);
  EXPECT_EQ(h.count_log("[WARN][app_lib::serial_gps] serial_gps: EOF on " + port), 1u);
  EXPECT_EQ(h.count_log("serial_gps: reader thread exiting for " + port + " (total RMC: 1)"), 1u);
}

TEST(SerialConnection, DisconnectThenConnectAgainOnTheSamePort) {
  SerialHarness h;
  PtyPair pty;
  ASSERT_TRUE(h.connect(pty.path()).ok());
  std::this_thread::sleep_for(100ms);  // the reader is inside its first read now
  EXPECT_EQ(h.call("disconnect_serial_gps").value(), Json(nullptr));
  EXPECT_FALSE(h.active());  // at once, while the silent reader still waits

  // The connect waits until the old reader has let go of the port and said so.
  auto second = h.connect(pty.path(), 4800);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(h.events.payloads("serial-gps-disconnected").size(), 1u);
  EXPECT_TRUE(h.active());
  EXPECT_EQ(h.count_log("exiting for " + pty.path() + " (total RMC: 0)"), 1u);

  // The new connection reads with fresh GGA values, and the old reader's end did not
  // clear the new connection's flag.
  pty.write(kRmc);
  ASSERT_TRUE(h.events.wait_for("serial-gps-position"));
  EXPECT_NE(h.events.payloads("serial-gps-position")[0].find(R"("accuracy":10.0)"),
            std::string::npos);
  EXPECT_TRUE(h.active());
  pty.close_master();
  ASSERT_TRUE(h.events.wait_for("serial-gps-disconnected", 2));
  EXPECT_FALSE(h.active());
}

TEST(SerialConnection, LineInFlightAtDisconnectIsStillSent) {
  SerialHarness h;
  PtyPair pty;
  ASSERT_TRUE(h.connect(pty.path()).ok());
  // Once the reader has taken the first half of a line it is inside that line's read,
  // however slowly its thread got going.
  const std::string rmc = kRmc;
  const std::size_t half = rmc.size() / 2;
  pty.write(rmc.substr(0, half));
  ASSERT_TRUE(taken_by_reader(pty));
  h.call("disconnect_serial_gps");
  pty.write(rmc.substr(half));
  ASSERT_TRUE(h.events.wait_for("serial-gps-disconnected"));
  auto all = h.events.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, "serial-gps-position");
  EXPECT_EQ(all[1].first, "serial-gps-disconnected");
}

TEST(SerialConnection, EndlessBytesWithoutLineFeedDoNotHoldTheReader) {
  SerialHarness h;
  PtyPair pty;
  ASSERT_TRUE(h.connect(pty.path()).ok());
  std::atomic<bool> stop{false};
  std::thread babbler([&] {
    const std::string junk(512, 'x');
    while (!stop.load()) {
      pty.write(junk);
      std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(100ms);
  h.call("disconnect_serial_gps");
  bool ended = h.events.wait_for("serial-gps-disconnected", 1, 3000ms);
  stop = true;
  babbler.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(h.events.payloads("serial-gps-position").empty());
}

TEST(SerialConnection, ReaderEndsOnInvalidUtf8) {
  SerialHarness h;
  PtyPair pty;
  ASSERT_TRUE(h.connect(pty.path()).ok());
  pty.write(std::string(kRmc) + "$GP\xFF\xFE\r\n" + kRmc);
  ASSERT_TRUE(h.events.wait_for("serial-gps-disconnected"));
  EXPECT_FALSE(h.active());
  EXPECT_EQ(h.events.payloads("serial-gps-position").size(), 1u);
  EXPECT_EQ(h.count_log("[WARN][app_lib::serial_gps] serial_gps: read error on " + pty.path() +
                        ": stream did not contain valid UTF-8"),
            1u);
  EXPECT_EQ(h.count_log("(total RMC: 1)"), 1u);
}

TEST(SerialConnection, OnlyTerminalDevicesUnderDevAreOpened) {
  SerialHarness h;
  PtyPair pty;
  std::filesystem::path link = h.home.root() / "gps-link";
  std::filesystem::create_symlink(pty.path(), link);
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"", "No such file or directory (os error 2)"},
      {"COM3", "No such file or directory (os error 2)"},
      {link.string(), "No such file or directory (os error 2)"},  // outside /dev
      {"/dev/../" + pty.path().substr(5), "No such file or directory (os error 2)"},
      {"/dev/qv-no-such-port", "No such file or directory (os error 2)"},
      {"/dev/null", "Inappropriate ioctl for device (os error 25)"},
      {"/dev/tty", "Inappropriate ioctl for device (os error 25)"},
      {"/dev/pts", "Inappropriate ioctl for device (os error 25)"},
      {pty.path() + std::string(1, '\0') + "x", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h.connect(c.name).error(), "Failed to open " + c.name + ": " + c.text) << c.name;
    EXPECT_EQ(h.count_log("[ERROR][app_lib::serial_gps] connect_serial_gps: Failed to open " +
                          c.name + ": "),
              1u)
        << c.name;
  }
  EXPECT_FALSE(h.active());
  EXPECT_TRUE(h.events.all().empty());
  // A mistyped baud rate is an argument error; nothing is opened.
  EXPECT_EQ(
      h.call("connect_serial_gps", Json{{"portName", pty.path()}, {"baudRate", "9600"}}).error(),
      "invalid args `baudRate` for command `connect_serial_gps`: invalid type: string "
      "\"9600\", expected u32");
  EXPECT_TRUE(port_is_free(pty.path()));
}

TEST(SerialConnection, LineSettings) {
  PtyPair pty;
  struct termios t;
  {
    auto port = SerialPort::open(pty.path(), 4800);
    ASSERT_TRUE(std::holds_alternative<SerialPort>(port));
    ASSERT_EQ(::tcgetattr(pty.slave_fd(), &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B4800));
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(t.c_lflag & ICANON, 0u);
  }
  // A rate outside the table is set as "other" with the exact value.
  auto port = SerialPort::open(pty.path(), 250000);
  ASSERT_TRUE(std::holds_alternative<SerialPort>(port));
  ASSERT_EQ(::tcgetattr(pty.slave_fd(), &t), 0);
  EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(CBAUDEX));  // BOTHER
}

TEST(SerialConnection, ReaderThatCannotStartLeavesNothingBehind) {
  SerialHarness h;
  PtyPair pty;
  auto refuse = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto r = connect_serial_gps(h.app, pty.path(), 9600, refuse);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to start the reader for " + pty.path() + ": ", 0), 0u);
  EXPECT_FALSE(h.active());
  EXPECT_TRUE(port_is_free(pty.path()));
  EXPECT_TRUE(h.connect(pty.path()).ok());  // and nothing is left to wait for
}

TEST(SerialConnection, LogsEverySixtiethFix) {
  SerialHarness h;
  PtyPair pty;
  ASSERT_TRUE(h.connect(pty.path()).ok());
  std::string burst;
  for (int i = 0; i < 130; ++i)
    burst += kRmc;
  pty.write(burst);
  ASSERT_TRUE(h.events.wait_for("serial-gps-position", 130));
  pty.close_master();
  ASSERT_TRUE(h.events.wait_for("serial-gps-disconnected"));
  EXPECT_EQ(h.count_log("serial_gps: RMC #"), 3u);
  for (const char* n : {"#1 ", "#60 ", "#120 "})
    EXPECT_EQ(h.count_log(std::string("serial_gps: RMC ") + n +
                          "lat=48.117300 lon=11.516667 "
                          "sats=None"),
              1u)
        << n;
  EXPECT_EQ(h.count_log("(total RMC: 130)"), 1u);
}

}  // namespace
}  // namespace qv::serial_gps
