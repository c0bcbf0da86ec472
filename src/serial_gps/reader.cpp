/*
 * Runs one connection from its first read to its end: bytes from the port become lines, lines
 * become fixes, and each fix goes to the event sink as JSON text. The loop ends on the stop
 * signal, a read error or the end of the stream, and all three lead to the same closing steps. The
 * job is held by value, so the port and the connection live as long as the thread's body.
 */
#include "serial_gps/reader.hpp"

#include <cstdio>
#include <exception>

#include "app/logging.hpp"
#include "serial_gps/line_reader.hpp"
#include "serial_gps/nmea.hpp"

namespace qv::serial_gps {
namespace {

// A failed send changes nothing for the reader.
void send(const EventSink& events, const char* name, const std::string& payload) noexcept {
  if (!events)
    return;
  try {
    events(name, payload);
  } catch (...) {
  }
}

void log_fix(std::uint64_t count, const GpsFix& fix) {
  // Coordinates are not range-tested and %.6f can print hundreds of digits; snprintf then cuts the
  // text instead of writing past the array.
  char text[160];
  std::string sats = fix.sats ? "Some(" + std::to_string(*fix.sats) + ")" : "None";
  std::snprintf(text, sizeof text, "serial_gps: RMC #%llu lat=%.6f lon=%.6f sats=%s",
                static_cast<unsigned long long>(count), fix.lat, fix.lon, sats.c_str());
  log_info(kLogTarget, text);
}

}  // namespace

void serial_gps_reader(ReaderJob job) {
  SerialPort& port = job.port;
  // The lambda refers to the port inside job, which is declared earlier and so outlives the line
  // reader.
  LineReader lines(
      [&port](char* buffer, std::size_t capacity) { return port.read(buffer, capacity); });
  std::string line;
  std::string error;
  // Lives as long as this reader, so quality values do not carry over to the next connection.
  GgaValues kept;
  std::uint64_t count = 0;
  log_info(kLogTarget, "serial_gps: reader thread started for " + job.port_name);

  while (!job.connection->stop.load()) {
    LineReader::Status status;
    try {
      status = lines.read_line(line, error);
    } catch (const std::exception& e) {
      // Only allocation can throw here; end like a read error so the exit still runs.
      error = e.what();
      status = LineReader::kError;
    }
    if (status == LineReader::kError) {
      log_warn(kLogTarget, "serial_gps: read error on " + job.port_name + ": " + error);
      break;
    }
    if (status == LineReader::kEnd) {
      log_warn(kLogTarget, "serial_gps: EOF on " + job.port_name);
      break;
    }
    // Time-outs and over-long lines go back to the stop test, so a silent receiver cannot hold up
    // the end.
    if (status != LineReader::kLine)
      continue;
    std::optional<GpsFix> fix = process_nmea_line(line, kept);
    if (!fix)
      continue;
    send(job.events, kPositionEvent, serialize_gps_fix(*fix));
    ++count;
    // Logs fixes 1, 60, 120 and so on; the first shows early that the receiver delivers.
    if (count == 1 || count % kRmcLogInterval == 0)
      log_fix(count, *fix);
  }

  log_info(kLogTarget, "serial_gps: reader thread exiting for " + job.port_name +
                           " (total RMC: " + std::to_string(count) + ")");
  port.close();
  job.state->release(job.connection);
  send(job.events, kDisconnectedEvent, "null");
  job.connection->mark_ended();
}

}  // namespace qv::serial_gps
