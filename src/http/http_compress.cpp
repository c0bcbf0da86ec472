#include "http/http_compress.hpp"

#include <brotli/encode.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "app/http_text.hpp"

namespace qvb::http {
namespace {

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

// Room for the encoded bytes: as many as the body has (more would not be worth
// sending). Only the pages written are ever touched, so it is taken afresh each time.
class OutBuffer {
 public:
  explicit OutBuffer(std::size_t bytes)
      : data_(new std::uint8_t[std::max<std::size_t>(bytes, 1)]) {}
  std::uint8_t* data() { return data_.get(); }
  std::string text(std::size_t bytes) const {
    return std::string(reinterpret_cast<const char*>(data_.get()), bytes);
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
};

// gzip by ISA-L's igzip: at its level 1 it leaves about as much as zlib's level 1 in a
// quarter of the time. Each request worker keeps its stream and level buffer (a few
// hundred kilobytes, more than compressing a stop list takes to set up).
std::optional<std::string> gzip(std::string_view body, int level) {
  struct Stream {
    isal_zstream z;
    std::vector<std::uint8_t> level_buffer;
  };
  thread_local std::unique_ptr<Stream> stream;
  if (!stream)
    stream = std::make_unique<Stream>();
  level = std::clamp(level, 0, 1);
  auto& z = stream->z;
  auto& level_buffer = stream->level_buffer;
  if (level == 1 && level_buffer.size() < ISAL_DEF_LVL1_DEFAULT)
    level_buffer.resize(ISAL_DEF_LVL1_DEFAULT);
  isal_deflate_stateless_init(&z);
  z.gzip_flag = IGZIP_GZIP;
  z.level = static_cast<std::uint32_t>(level);
  z.level_buf = level == 0 ? nullptr : level_buffer.data();
  z.level_buf_size = level == 0 ? 0 : static_cast<std::uint32_t>(level_buffer.size());
  z.end_of_stream = 1;
  z.flush = NO_FLUSH;
  OutBuffer out(body.size());
  z.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<std::uint32_t>(body.size());
  z.next_out = out.data();
  z.avail_out = static_cast<std::uint32_t>(body.size());
  if (isal_deflate_stateless(&z) != COMP_OK)
    return std::nullopt;  // STATELESS_OVERFLOW: it would not be smaller
  return out.text(z.total_out);
}

// What the Brotli encoder allocates, up to a megabyte, kept by each request worker for
// its next reply: the encoder clears its tables whole, and taken from the system afresh
// (the server gives large blocks back as they are freed) they cost more in page faults
// than compressing a stop list takes.
class BlockCache {
 public:
  static void* allocate(void* opaque, std::size_t bytes) {
    return static_cast<BlockCache*>(opaque)->take(bytes);
  }
  static void release(void* opaque, void* address) {
    if (address)
      static_cast<BlockCache*>(opaque)->give_back(address);
  }
  ~BlockCache() {
    for (auto* block : kept_)
      std::free(block);
  }

 private:
  // Each block starts with its size; the caller's part follows the header.
  static constexpr std::size_t kHeader = alignof(std::max_align_t);
  static constexpr std::size_t kKeepBytes = 1u << 20;

  void* take(std::size_t bytes) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (size_of(*it) == bytes) {
        char* block = *it;
        kept_.erase(it);
        kept_bytes_ -= bytes;
        return block + kHeader;
      }
    }
    auto* block = static_cast<char*>(std::malloc(bytes + kHeader));
    if (!block)
      return nullptr;
    std::memcpy(block, &bytes, sizeof bytes);
    return block + kHeader;
  }

  void give_back(void* address) {
    char* block = static_cast<char*>(address) - kHeader;
    const std::size_t bytes = size_of(block);
    if (kept_bytes_ + bytes > kKeepBytes || kept_.size() >= 32) {
      std::free(block);
      return;
    }
    kept_.push_back(block);
    kept_bytes_ += bytes;
  }

  static std::size_t size_of(const char* block) {
    std::size_t bytes;
    std::memcpy(&bytes, block, sizeof bytes);
    return bytes;
  }

  std::vector<char*> kept_;
  std::size_t kept_bytes_ = 0;
};

std::optional<std::string> brotli(std::string_view body, int quality) {
  thread_local BlockCache cache;
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> state(
      BrotliEncoderCreateInstance(&BlockCache::allocate, &BlockCache::release, &cache),
      &BrotliEncoderDestroyInstance);
  if (!state ||
      !BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY,
                                 static_cast<std::uint32_t>(quality)) ||
      !BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_MODE, BROTLI_MODE_TEXT) ||
      !BrotliEncoderSetParameter(
          state.get(), BROTLI_PARAM_SIZE_HINT,
          static_cast<std::uint32_t>(std::min<std::size_t>(body.size(), 1u << 30))))
    return std::nullopt;
  std::size_t available_in = body.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(body.data());
  OutBuffer out(body.size());
  std::size_t available_out = body.size();
  std::uint8_t* next_out = out.data();
  while (!BrotliEncoderIsFinished(state.get())) {
    if (available_out == 0 ||
        !BrotliEncoderCompressStream(state.get(), BROTLI_OPERATION_FINISH, &available_in, &next_in,
                                     &available_out, &next_out, nullptr))
      return std::nullopt;  // failed, or it would not be smaller
  }
  return out.text(body.size() - available_out);
}

}  // namespace

// Measured as the server's CPU per reply of a route's stops read through it, plain
// against compressed, 2 to 1,000 stops (bench/backend_compress_bench.cpp,
// BM_ServerReply): a plain reply costs about 0.5 ms and 4.5 ns a byte more. With its
// memory kept, Brotli 2 costs under a tenth more up to 8 KB but half as much again at
// 24 KB; Brotli 1 a sixth more at 24 KB and over a quarter from 80 KB on; Brotli 0 a
// sixth to a quarter more from 80 KB on and leaves 7 %. igzip 1 costs a tenth to a
// fifth more at every size and leaves 6 to 12 % of a large stop list, less than Brotli
// 0 does: hence gzip first above kBrotliFirstBytes.
Levels levels_for(std::size_t bytes) {
  if (bytes <= 4 * 1024)
    return {2, 1};
  if (bytes <= kBrotliFirstBytes)
    return {1, 1};
  return {0, 1};
}

std::optional<Coding> choose_coding(std::string_view accept_encoding, std::size_t body_bytes) {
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
  if (br != gz)
    return br > gz ? Coding::br : Coding::gzip;
  return body_bytes <= kBrotliFirstBytes ? Coding::br : Coding::gzip;
}

std::optional<std::string> compress_body(std::string_view body, Coding coding) {
  if (body.size() > (1u << 30))
    return std::nullopt;  // past what one igzip call takes; no reply comes near it
  const Levels levels = levels_for(body.size());
  return coding == Coding::br ? brotli(body, levels.brotli_quality) : gzip(body, levels.gzip_level);
}

void compress_reply(const Request& req, Response& res) {
  if (res.status < 200 || res.status == 204 || res.status == 206 || res.status == 304 ||
      req.has_header("Range") || res.headers.count("Content-Encoding") > 0)
    return;
  const auto type = res.headers.find("Content-Type");
  if (type == res.headers.end() || !compressible_type(type->second))
    return;
  // Whatever the body's size: a HEAD answer (whose body a handler may leave out) names
  // what the GET answer varies with, and so does a GET answer too short to compress.
  if (auto vary = res.headers.find("Vary"); vary != res.headers.end())
    vary->second += ", Accept-Encoding";
  else
    res.set_header("Vary", "Accept-Encoding");
  if (req.method == "HEAD" || res.body.size() < kCompressMinBytes)
    return;
  std::string accepted;
  for (auto [it, end] = req.headers.equal_range("Accept-Encoding"); it != end; ++it)
    accepted += (accepted.empty() ? "" : ",") + it->second;
  const auto coding = choose_coding(accepted, res.body.size());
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
