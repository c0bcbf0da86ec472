#include "http/http_compress.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <array>
#include <cctype>
#include <memory>

#include "app/http_text.hpp"

namespace qvb::http {
namespace {

// Measured on a route's 100 published stops (79 KB of JSON): gzip 1 leaves 10.6 % in
// 0.15 ms, Brotli 2 7.8 % in 0.18 ms. Higher levels save a few hundred bytes more
// for twice the time or more.
constexpr int kGzipLevel = 1;
constexpr int kBrotliQuality = 2;
constexpr std::size_t kChunk = 16 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// q of one "coding;q=0.5" item; 1 without a q, 0 when it cannot be read.
double q_value(std::string_view params) {
  std::size_t pos = 0;
  while ((pos = params.find(';', pos)) != std::string_view::npos) {
    ++pos;
    const auto end = params.find(';', pos);
    const auto item =
        qv::trim_ows(params.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (item.size() >= 2 && (item[0] == 'q' || item[0] == 'Q') && item[1] == '=') {
      try {
        std::size_t used = 0;
        const std::string text(qv::trim_ows(item.substr(2)));
        const double q = std::stod(text, &used);
        return used == text.size() && q >= 0 && q <= 1 ? q : 0;
      } catch (const std::exception&) {
        return 0;
      }
    }
  }
  return 1;
}

bool compressible_type(const std::string& content_type) {
  const std::string type = lower(content_type.substr(0, content_type.find(';')));
  return type.rfind("text/", 0) == 0 || type.find("json") != std::string::npos ||
         type.find("javascript") != std::string::npos || type.find("xml") != std::string::npos ||
         type == "application/wasm";
}

// One deflate state per request worker, reset for each reply: setting one up costs
// more than compressing a stop list (a quarter megabyte allocated and cleared).
class Deflater {
 public:
  Deflater() {
    // 15 window bits, +16 for the gzip wrapper; memory level 8 is zlib's default.
    ready_ = deflateInit2(&z_, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready_)
      deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::optional<std::string> run(std::string_view body) {
    if (!ready_ || deflateReset(&z_) != Z_OK)
      return std::nullopt;
    std::string out;
    out.reserve(body.size() / 4 + 64);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z_.avail_in = static_cast<uInt>(body.size());
    std::array<char, kChunk> buffer;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      z_.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z_.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z_, Z_FINISH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return std::nullopt;
      out.append(buffer.data(), buffer.size() - z_.avail_out);
    }
    return out;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

std::optional<std::string> gzip(std::string_view body) {
  thread_local Deflater deflater;
  return deflater.run(body);
}

std::optional<std::string> brotli(std::string_view body) {
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> state(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
  if (!state || !BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY, kBrotliQuality) ||
      !BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_MODE, BROTLI_MODE_TEXT) ||
      !BrotliEncoderSetParameter(
          state.get(), BROTLI_PARAM_SIZE_HINT,
          static_cast<std::uint32_t>(std::min<std::size_t>(body.size(), 1u << 30))))
    return std::nullopt;
  std::string out;
  out.reserve(body.size() / 4 + 64);
  std::size_t available_in = body.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(body.data());
  std::array<std::uint8_t, kChunk> buffer;
  while (true) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    if (!BrotliEncoderCompressStream(state.get(), BROTLI_OPERATION_FINISH, &available_in, &next_in,
                                     &available_out, &next_out, nullptr))
      return std::nullopt;
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    if (BrotliEncoderIsFinished(state.get()))
      return out;
  }
}

}  // namespace

std::optional<Coding> choose_coding(std::string_view accept_encoding) {
  double br = -1, gz = -1, identity = -1, any = -1;
  std::size_t pos = 0;
  while (pos <= accept_encoding.size()) {
    const auto comma = accept_encoding.find(',', pos);
    const auto item = qv::trim_ows(accept_encoding.substr(
        pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    const auto semi = item.find(';');
    const std::string name = lower(qv::trim_ows(item.substr(0, semi)));
    const double q = semi == std::string_view::npos ? 1 : q_value(item.substr(semi));
    if (name == "br")
      br = q;
    else if (name == "gzip" || name == "x-gzip")
      gz = q;
    else if (name == "identity")
      identity = q;
    else if (name == "*")
      any = q;
    if (comma == std::string_view::npos)
      break;
    pos = comma + 1;
  }
  if (br < 0)
    br = any;
  if (gz < 0)
    gz = any;
  const double best = std::max(br, gz);
  if (best <= 0 || identity > best)
    return std::nullopt;
  return br >= gz ? Coding::br : Coding::gzip;
}

std::optional<std::string> compress_body(std::string_view body, Coding coding) {
  if (body.size() > (1u << 30))
    return std::nullopt;  // past what one zlib call takes; no reply comes near it
  return coding == Coding::br ? brotli(body) : gzip(body);
}

void compress_reply(const Request& req, Response& res) {
  if (req.method == "HEAD" || res.status < 200 || res.status == 204 || res.status == 206 ||
      res.status == 304 || res.body.size() < kCompressMinBytes || req.has_header("Range") ||
      res.headers.count("Content-Encoding") > 0)
    return;
  const auto type = res.headers.find("Content-Type");
  if (type == res.headers.end() || !compressible_type(type->second))
    return;
  if (auto vary = res.headers.find("Vary"); vary != res.headers.end())
    vary->second += ", Accept-Encoding";
  else
    res.set_header("Vary", "Accept-Encoding");
  std::string accepted;
  for (auto [it, end] = req.headers.equal_range("Accept-Encoding"); it != end; ++it)
    accepted += (accepted.empty() ? "" : ",") + it->second;
  const auto coding = choose_coding(accepted);
  if (!coding)
    return;
  auto packed = compress_body(res.body, *coding);
  if (!packed || packed->size() >= res.body.size())
    return;
  res.body = std::move(*packed);
  res.set_header("Content-Encoding", *coding == Coding::br ? "br" : "gzip");
  // Byte ranges count the plain bytes; none of the encoded body may be asked for.
  res.headers.erase("Accept-Ranges");
}

}  // namespace qvb::http
