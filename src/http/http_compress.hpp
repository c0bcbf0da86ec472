#pragma once

// Compression of replies: gzip or Brotli as the client's Accept-Encoding allows, for
// text-like bodies above a small size, at levels chosen by the body's size so that a
// compressed reply costs little more CPU than a plain one (levels_for). Mobile links
// pay for every byte of a route's stop list; a server on loopback pays a few
// milliseconds of one core per megabyte, and its client as much again to inflate it,
// so the server leaves loopback peers out (Limits::compress_loopback).

#include <optional>
#include <string>
#include <string_view>

#include "http/http_server.hpp"

namespace qvb::http {

// Bodies shorter than this go as they are: the saving would not pay for the headers.
inline constexpr std::size_t kCompressMinBytes = 1024;

enum class Coding { gzip, br };

// Bodies up to this size go as Brotli where the client takes Brotli and gzip alike;
// larger ones as gzip, which then leaves less than Brotli at a quality whose CPU fits.
inline constexpr std::size_t kBrotliFirstBytes = 24 * 1024;

// The coding to send for an Accept-Encoding header and a body of `body_bytes`, or
// nullopt for identity. The highest q-value wins; on a tie Brotli before gzip up to
// kBrotliFirstBytes, gzip before Brotli above, either before identity. "*" stands for
// every coding not named; identity only wins when named (or "*") with a higher q.
std::optional<Coding> choose_coding(std::string_view accept_encoding, std::size_t body_bytes);

// The Brotli quality and gzip level (igzip's) for a body of `bytes`: the highest that
// keep a reply's CPU within a fifth above a plain one's, measured with the server's
// stop lists (bench/backend_compress_bench.cpp). Above kBrotliFirstBytes only a client
// that refuses gzip gets Brotli, at quality 0: up to a quarter more at 800 KB.
struct Levels {
  int brotli_quality;
  int gzip_level;
};
Levels levels_for(std::size_t bytes);

// The body compressed whole at levels_for its size; nullopt when the encoder fails or
// the result would not be shorter than the body.
std::optional<std::string> compress_body(std::string_view body, Coding coding);

// Compresses the answer to `req` in place where that is sound: not for HEAD, ranges
// (a Range request or a 206), replies without a body, images and other compressed
// types, or an already encoded body. Every reply of a type that is compressed says
// Vary: Accept-Encoding, whatever its size, HEAD answers as their GET answers.
void compress_reply(const Request& req, Response& res);

}  // namespace qvb::http
