/*
 * Turns the raw pieces of an HTTP message into what handlers use, and trims an answer to the range
 * asked for. read_target fills a request's path and params from its target before a route is
 * looked up; read_form is left to the handler, which needs the whole body in memory, and copies
 * each part out of it. Malformed multipart input ends in a MessageError, which
 * Server::Impl::answer turns into a 400. apply_byte_range works on the finished answer, after the
 * handler and post-routing and before compression.
 */
#include "http/http_message.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "app/byte_range.hpp"
#include "app/http_text.hpp"

namespace qvb::http {

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which plain char bytes above 127 can be.
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

bool Request::has_header(const std::string& name) const {
  return headers.count(name) > 0;
}

// An index past the last value gives an empty string, the same as a header sent empty; has_header
// tells the two apart.
std::string Request::get_header_value(const std::string& name, std::size_t index) const {
  auto [it, end] = headers.equal_range(name);
  for (std::size_t i = 0; it != end; ++it, ++i)
    if (i == index)
      return it->second;
  return "";
}

std::size_t Request::get_header_value_count(const std::string& name) const {
  return headers.count(name);
}

bool Request::has_param(const std::string& name) const {
  return params.count(name) > 0;
}

std::string Request::get_param_value(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

bool Request::is_multipart_form_data() const {
  return get_header_value("Content-Type").rfind("multipart/form-data", 0) == 0;
}

// An existing value is not replaced, since emplace never overwrites; erase the name first, as
// set_content does, or edit the entry in place.
void Response::set_header(const std::string& name, const std::string& value) {
  headers.emplace(name, value);
}

void Response::set_content(std::string content, const std::string& type) {
  body = std::move(content);
  headers.erase("Content-Type");
  headers.emplace("Content-Type", type);
}

namespace {

// The value of `name` among "; name=value" parameters of a header (quotes removed).
std::string header_parameter(std::string_view header, std::string_view name) {
  std::size_t pos = 0;
  // Text before the first ';' is skipped, so in form-data; name="file" the first item looked at is
  // name="file", which gives file.
  while ((pos = header.find(';', pos)) != std::string_view::npos) {
    ++pos;
    auto end = header.find(';', pos);
    auto item = qv::trim_ows(header.substr(pos, end == std::string_view::npos ? end : end - pos));
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && qv::trim_ows(item.substr(0, eq)) == name) {
      auto value = qv::trim_ows(item.substr(eq + 1));
      // The size test keeps front() off an empty value and leaves a lone quote, which is both
      // first and last, as it stands.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return "";
}

bool same_name(const std::string& a, const std::string& b) {
  return !CaseLess{}(a, b) && !CaseLess{}(b, a);
}

}  // namespace

void read_target(Request& req) {
  const auto q = req.target.find('?');
  req.path = qv::percent_decode(std::string_view(req.target).substr(0, q));
  if (q == std::string::npos)
    return;
  std::string_view query(req.target);
  query.remove_prefix(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos)
    query = query.substr(0, hash);
  // Items are split at '&' and '=' before decoding, so an encoded %26 or %3D stays part of its
  // name or value. For x=1&&y this stores x as 1, skips the empty item and stores y with an empty
  // value.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto item = query.substr(0, amp);
    if (!item.empty()) {
      const auto eq = item.find('=');
      req.params.emplace(qv::percent_decode(item.substr(0, eq), true),
                         eq == std::string_view::npos
                             ? std::string()
                             : qv::percent_decode(item.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos)
      break;
    query.remove_prefix(amp + 1);
  }
}

std::multimap<std::string, FormPart> read_form(const Request& req) {
  std::multimap<std::string, FormPart> files;
  const std::string boundary = header_parameter(req.get_header_value("Content-Type"), "boundary");
  if (boundary.empty() || boundary.size() > 200)
    throw MessageError("a multipart body needs its boundary");
  const std::string_view body(req.body);
  const std::string first = "--" + boundary;
  // The line end before a boundary belongs to the delimiter, not to the part's content; only the
  // first boundary, at the very start of the body, comes without one.
  const std::string delimiter = "\r\n--" + boundary;
  if (body.substr(0, first.size()) != first)
    throw MessageError("the multipart body does not start with its boundary");
  std::size_t pos = first.size();
  while (true) {
    // After a delimiter: "--" ends the body, a line end starts the next part.
    if (body.substr(pos, 2) == "--")
      return files;
    if (body.substr(pos, 2) != "\r\n")
      throw MessageError("the multipart body breaks its boundary");
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos)
      throw MessageError("a multipart part has no end of its headers");
    // The search starts right at the content, so an empty part is found too: with head_end at 50
    // and next at 54, the content is 54 - 50 - 4 = 0 bytes.
    const auto next = body.find(delimiter, head_end + 4);
    if (next == std::string_view::npos)
      throw MessageError("a multipart part has no closing boundary");
    FormPart part;
    std::string_view heads = body.substr(pos, head_end - pos);
    while (!heads.empty()) {
      const auto eol = heads.find("\r\n");
      const auto line = heads.substr(0, eol);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string name(qv::trim_ows(line.substr(0, colon)));
        const auto value = qv::trim_ows(line.substr(colon + 1));
        if (same_name(name, "content-disposition")) {
          part.name = header_parameter(value, "name");
          part.filename = header_parameter(value, "filename");
        } else if (same_name(name, "content-type")) {
          part.content_type = std::string(value);
        }
      }
      // The last header line has no line end here, because heads stops before the blank line.
      if (eol == std::string_view::npos)
        break;
      heads.remove_prefix(eol + 2);
    }
    part.content = std::string(body.substr(head_end + 4, next - head_end - 4));
    // Parts sharing a name are all kept, in body order. The key is copied before the part is moved
    // from, as a pair builds its first member before its second.
    files.emplace(part.name, std::move(part));
    pos = next + delimiter.size();
  }
}

void apply_byte_range(const Request& req, Response& res) {
  if (!res.byte_ranges || res.status != 200 || (req.method != "GET" && req.method != "HEAD"))
    return;
  res.set_header("Accept-Ranges", "bytes");
  const auto range = qv::answer_byte_range(req.get_header_value("Range"), res.body.size());
  using Kind = qv::ByteRangeAnswer::Kind;
  // Taken before the body is cleared or cut, because Content-Range states the full size.
  const std::string size = std::to_string(res.body.size());
  if (range.kind == Kind::unsatisfiable) {
    res.status = 416;
    res.body.clear();
    res.set_header("Content-Range", "bytes */" + size);
  } else if (range.kind == Kind::part) {
    res.status = 206;
    // Both ends are inclusive: first 0 and last 99 of 1000 bytes keep 100 and give "bytes
    // 0-99/1000".
    res.body = res.body.substr(range.first, range.last - range.first + 1);
    res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                        std::to_string(range.last) + "/" + size);
  }
}

}  // namespace qvb::http
