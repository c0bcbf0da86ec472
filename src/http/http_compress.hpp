#pragma once

// Compression of replies: gzip or Brotli as the client's Accept-Encoding allows, for
// text-like bodies above a small size, at levels that cost little CPU. Mobile links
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

// The coding to send for an Accept-Encoding header, or nullopt for identity. The
// highest q-value wins; on a tie Brotli before gzip before identity. "*" stands for
// every coding not named; identity only wins when named (or "*") with a higher q.
std::optional<Coding> choose_coding(std::string_view accept_encoding);

// The body compressed whole; nullopt when the encoder fails.
std::optional<std::string> compress_body(std::string_view body, Coding coding);

// Compresses the answer to `req` in place where that is sound: not for HEAD, ranges
// (a Range request or a 206), replies without a body, images and other compressed
// types, or an already encoded body. Every reply whose body could be compressed
// says Vary: Accept-Encoding.
void compress_reply(const Request& req, Response& res);

}  // namespace qvb::http
