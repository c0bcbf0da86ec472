/*
 * Plays the receiver over a pseudo-terminal, records the application's events and runs its
 * commands with the log in a temporary folder. Bytes written to the master reach whoever reads the
 * slave path; events come back through the callback that SerialHarness installs, and wait_for
 * blocks a test until they have arrived.
 */
#include "pty_harness.hpp"

#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "app/logging.hpp"
#include "app/startup.hpp"

namespace qv::test {

PtyPair::PtyPair() {
  char name[256];
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  // Raw mode also turns off line buffering and echo: otherwise an unfinished line would be held
  // back until its line feed, and written bytes would return to the master.
  struct termios t;
  ::tcgetattr(slave_, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave_, TCSANOW, &t);
  path_ = name;
}

PtyPair::~PtyPair() {
  close_master();
  if (slave_ >= 0)
    ::close(slave_);
}

void PtyPair::write(std::string_view bytes) const {
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw std::runtime_error("write to pty master failed");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool PtyPair::drained(std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int pending = 0;
    // The input queue belongs to the terminal, not to this descriptor, so zero means that the
    // bytes were read, not that they have been handled.
    if (::ioctl(slave_, FIONREAD, &pending) != 0)
      return false;
    if (pending == 0)
      return true;
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(2ms);
  }
}

void PtyPair::close_master() {
  if (master_ >= 0)
    ::close(master_);
  // Makes a second call do nothing, so the destructor can follow a test that closed the master
  // itself.
  master_ = -1;
}

void EventRecorder::operator()(const std::string& name, const std::string& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.emplace_back(name, payload);
  }
  cv_.notify_all();
}

bool EventRecorder::wait_for(const std::string& name, std::size_t count,
                             std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Counts from the start of the recording, so waiting for a second event of the same name needs a
  // count of 2.
  return cv_.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (const auto& e : events_)
      n += e.first == name;
    return n >= count;
  });
}

std::vector<std::pair<std::string, std::string>> EventRecorder::all() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> EventRecorder::payloads(const std::string& name) {
  std::vector<std::string> out;
  // all() takes the lock itself; holding mutex_ here would deadlock.
  for (const auto& e : all()) {
    if (e.first == name)
      out.push_back(e.second);
  }
  return out;
}

SerialHarness::SerialHarness() : log_file_(home.root() / "serial.log") {
  logger().open(log_file_, /*to_stdout=*/false);
  app.identifier = "com.quorvanel.test";
  app.serial = &serial;
  app.events = [this](const std::string& name, const std::string& payload) {
    events(name, payload);
  };
  register_application_commands(dispatcher);
}

SerialHarness::~SerialHarness() {
  // The reader may still record events and write to the log, so it has to end before either goes
  // away.
  serial.disconnect();
  serial.wait_previous_reader();
  logger().close();
}

CommandResult SerialHarness::call(const std::string& name, const Json& args) {
  std::optional<CommandResult> reply;
  // The answer has to come before dispatch returns, because the callback writes to a local
  // variable.
  bool handled = dispatcher.dispatch(name, args, app, [&](CommandResult r) { reply = r; });
  if (!handled || !reply)
    return CommandError{"not handled"};
  return *reply;
}

CommandResult SerialHarness::connect(const std::string& port, std::uint32_t baud) {
  return call("connect_serial_gps", Json{{"portName", port}, {"baudRate", baud}});
}

std::vector<std::string> SerialHarness::log_lines() const {
  std::ifstream in(log_file_);
  std::vector<std::string> lines;
  std::string line;
  // "[date][time]" is dropped: level, target and message remain.
  while (std::getline(in, line))
    lines.push_back(line.size() > 22 ? line.substr(22) : line);
  return lines;
}

std::size_t SerialHarness::count_log(std::string_view needle) const {
  std::size_t n = 0;
  // Adds one for a matching line, however often the needle occurs in it.
  for (const std::string& line : log_lines())
    n += line.find(needle) != std::string::npos;
  return n;
}

}  // namespace qv::test
