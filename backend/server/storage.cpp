#include "storage.hpp"

#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>

#include "http/http_message.hpp"
#include "http_util.hpp"
#include "jwt.hpp"
#include "rest.hpp"

namespace qvb {
namespace fs = std::filesystem;
namespace {

const char* kObjectMissing = "Either the object does not exist or you do not have access to it";
constexpr long kMaxSignedSeconds = 7L * 24 * 3600;

void storage_error(http::Response& res, int status, const std::string& error,
                   const std::string& message) {
  Json body = {{"statusCode", std::to_string(status)}, {"error", error}, {"message", message}};
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(json_text(body), "application/json; charset=utf-8");
}

// Answers 401 (and true) for a request without a valid device token.
bool refused_without_team(RequestScope& scope, http::Response& res) {
  if (scope.signed_in())
    return false;
  storage_error(res, 401, "Unauthorized",
                "team sign-in required: the device token is missing, unknown or revoked");
  return true;
}

bool known_bucket(const std::string& bucket) {
  return bucket == kPublicBucket || bucket == kProofBucket;
}

// Answers 404 (and true) for a bucket that does not exist.
bool refused_bucket(const std::string& bucket, http::Response& res) {
  if (known_bucket(bucket))
    return false;
  storage_error(res, 404, "Bucket not found", "Bucket not found");
  return true;
}

// Answers 404 (and true) for a bucket that does not exist, 400 for an object name that
// cannot be stored.
bool refused_object(const Config& config, const std::string& bucket, const std::string& path,
                    http::Response& res) {
  if (refused_bucket(bucket, res))
    return true;
  if (object_file(config, bucket, path))
    return false;
  storage_error(res, 400, "InvalidKey", "Invalid key: " + path);
  return true;
}

std::optional<fs::path> meta_file(const Config& config, const std::string& bucket,
                                  const std::string& path) {
  auto object = object_file(config, bucket, path);
  if (!object)
    return std::nullopt;
  return fs::path(config.data_dir) / "meta" / bucket / (path + ".json");
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes through a temporary file in the same folder, so a reader never sees half.
void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  // Appended, not "." + temporary: GCC 12 at -O3 reports a false -Wrestrict for that.
  std::string name(1, '.');
  name += p.filename().string();
  name += ".tmp-";
  name += random_hex(6);
  const fs::path tmp = p.parent_path() / name;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out)
      throw std::runtime_error("could not write " + tmp.string());
  }
  fs::rename(tmp, p);
}

std::string normalise_type(std::string type) {
  if (auto semi = type.find(';'); semi != std::string::npos)
    type = type.substr(0, semi);
  while (!type.empty() && type.back() == ' ')
    type.pop_back();
  for (auto& c : type)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type.empty() || type == "application/octet-stream")
    return "image/jpeg";  // a typeless blob from the camera or the photo picker
  return type;
}

bool allowed_type(const std::string& type) {
  return type == "image/jpeg" || type == "image/png" || type == "image/webp";
}

// The image type that the first bytes announce (JPEG, PNG or WebP), else empty. The
// stored and served type is this one, whatever the client declared, so a public
// object can never be served as something a browser would run.
std::string sniffed_type(const std::string& data) {
  auto starts = [&](std::size_t at, std::string_view magic) {
    return data.size() >= at + magic.size() && data.compare(at, magic.size(), magic) == 0;
  };
  if (starts(0, "\xFF\xD8\xFF"))
    return "image/jpeg";
  if (starts(0, "\x89PNG\r\n\x1A\n"))
    return "image/png";
  if (starts(0, "RIFF") && starts(8, "WEBP"))
    return "image/webp";
  return {};
}

// A waypoint photo's extension names its type, so that the object path alone tells it.
// Other extensions are no photo path at all, which the write check refuses.
bool extension_contradicts(const std::string& path, const std::string& type) {
  const auto dot = path.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : path.substr(dot + 1);
  if (ext != "jpg" && ext != "png" && ext != "webp")
    return false;
  return !((type == "image/jpeg" && ext == "jpg") || (type == "image/png" && ext == "png") ||
           (type == "image/webp" && ext == "webp"));
}

std::string cache_seconds(std::string value) {
  if (value.rfind("max-age=", 0) == 0)
    value = value.substr(8);
  if (value.empty() || value.size() > 10 ||
      !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); }))
    return "3600";
  return value;
}

void serve_object(const Config& config, const std::string& bucket, const std::string& path,
                  http::Response& res) {
  auto file = object_file(config, bucket, path);
  auto meta = meta_file(config, bucket, path);
  if (!file || !fs::is_regular_file(*file)) {
    storage_error(res, 404, "not_found", "Object not found");
    return;
  }
  Json m = Json::parse(read_file(*meta), nullptr, false);
  const std::string type = m.is_object() ? m.value("contentType", "image/jpeg") : "image/jpeg";
  const std::string cache = m.is_object() ? m.value("cacheControl", "3600") : "3600";
  res.set_header("Cache-Control", "max-age=" + cache);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(read_file(*file), type);
  res.status = 200;
  res.byte_ranges = true;
}

// Whether the request's team may write or sign BUCKET/PATH.
bool may_write(RequestScope& scope, const std::string& bucket, const std::string& path) {
  if (bucket == kProofBucket)
    return path.rfind(scope.team_id() + "/", 0) == 0;
  // A waypoint photo is WAYPOINT_ID.jpg|png|webp for a waypoint the policies let
  // this team see.
  const auto dot = path.rfind('.');
  if (path.find('/') != std::string::npos || dot == std::string::npos || dot == 0)
    return false;
  const std::string ext = path.substr(dot + 1);
  if (ext != "jpg" && ext != "png" && ext != "webp")
    return false;
  auto r =
      scope.tx().exec("SELECT 1 FROM public.map_waypoints WHERE id = $1", {path.substr(0, dot)});
  return r.rows() == 1;
}

void upload(const Config& config, Pool& pool, const http::Request& req, http::Response& res) {
  const std::string bucket = req.matches[1];
  const std::string path = req.matches[2];
  if (refused_object(config, bucket, path, res))
    return;
  const auto file = object_file(config, bucket, path);
  std::string data, type, cache;
  if (req.is_multipart_form_data()) {
    for (const auto& [name, part] : http::read_form(req)) {
      if (name == "cacheControl")
        cache = part.content;
      else if (!part.filename.empty() || name.empty()) {
        data = part.content;
        type = part.content_type;
      }
    }
  } else {
    data = req.body;
    type = req.get_header_value("Content-Type");
    cache = req.get_header_value("Cache-Control");
  }
  const bool upsert = req.method == "PUT" || req.get_header_value("x-upsert") == "true";
  // The API key and the device token are checked first: a request without them learns
  // nothing of how its content would be judged.
  run_scoped(config, pool, req, res, [&](RequestScope& scope) {
    if (refused_without_team(scope, res))
      return;
    type = normalise_type(type);
    if (!allowed_type(type)) {
      storage_error(res, 415, "invalid_mime_type", "mime type " + type + " is not supported");
      return;
    }
    type = sniffed_type(data);
    if (type.empty()) {
      storage_error(res, 415, "invalid_mime_type", "the content is not a JPEG, PNG or WebP image");
      return;
    }
    if (bucket == kPublicBucket && extension_contradicts(path, type)) {
      storage_error(res, 415, "invalid_mime_type", "the extension does not match the content");
      return;
    }
    if (!may_write(scope, bucket, path)) {
      storage_error(res, 403, "Unauthorized", "new row violates row-level security policy");
      return;
    }
    if (!upsert && fs::exists(*file)) {
      storage_error(res, 409, "Duplicate", "The resource already exists");
      return;
    }
    const std::string id = random_hex(16);
    Json meta = {{"id", id},
                 {"contentType", type},
                 {"cacheControl", cache_seconds(cache)},
                 {"size", data.size()},
                 {"team", scope.team_id()}};
    write_file(*file, data);
    write_file(*meta_file(config, bucket, path), meta.dump());
    res.status = 200;
    res.set_content(json_text(Json({{"Key", bucket + "/" + path}, {"Id", id}})),
                    "application/json");
  });
}

// PATH with every byte but the unreserved ones and "/" percent-encoded, so that "?",
// "#", "%" and spaces in a name stay part of the path of its address.
std::string encode_path(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string sign_path(const Config& config, const std::string& bucket, const std::string& path,
                      long seconds) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  nlohmann::json claims = {{"url", bucket + "/" + path}, {"iat", now}, {"exp", now + seconds}};
  return "/object/sign/" + bucket + "/" + encode_path(path) +
         "?token=" + jwt_sign(claims, config.jwt_secret);
}

// A sign or remove body; no body at all reads as an empty object.
Json request_json(const http::Request& req) {
  return parse_json(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
}

std::optional<long> expires_in(const Json& body) {
  if (!body.contains("expiresIn") || !body["expiresIn"].is_number())
    return std::nullopt;
  const double v = body["expiresIn"].get<double>();
  if (v < 1 || v > kMaxSignedSeconds)
    return std::nullopt;
  return static_cast<long>(v);
}

void sign(const Config& config, Pool& pool, const http::Request& req, http::Response& res,
          const std::string& bucket, const std::optional<std::string>& single_path) {
  if (refused_bucket(bucket, res))
    return;
  // The body is read only for a signed-in team, as an upload's content is judged.
  run_scoped(config, pool, req, res, [&](RequestScope& scope) {
    if (refused_without_team(scope, res))
      return;
    Json body = request_json(req);
    const auto seconds = body.is_object() ? expires_in(body) : std::nullopt;
    if (!seconds) {
      storage_error(res, 400, "InvalidRequest",
                    "expiresIn must be a number of seconds from 1 to 604800");
      return;
    }
    auto allowed = [&](const std::string& path) {
      auto file = object_file(config, bucket, path);
      return file && fs::is_regular_file(*file) && may_write(scope, bucket, path);
    };
    if (single_path) {
      if (!allowed(*single_path)) {
        storage_error(res, 400, "not_found", kObjectMissing);
        return;
      }
      res.set_content(
          json_text(Json({{"signedURL", sign_path(config, bucket, *single_path, *seconds)}})),
          "application/json");
      return;
    }
    if (!body.contains("paths") || !body["paths"].is_array()) {
      storage_error(res, 400, "InvalidRequest", "paths must be a list of object paths");
      return;
    }
    Json out = Json::array();
    for (const auto& p : body["paths"]) {
      const std::string path = p.is_string() ? p.get<std::string>() : json_text(p);
      if (p.is_string() && allowed(path))
        out.push_back({{"error", nullptr},
                       {"path", path},
                       {"signedURL", sign_path(config, bucket, path, *seconds)}});
      else
        out.push_back({{"error", kObjectMissing}, {"path", path}, {"signedURL", nullptr}});
    }
    res.set_content(json_text(out), "application/json");
  });
}

// storage-js `remove`: {prefixes: [PATH...]} deletes each object the caller's team may
// write and answers the deleted ones; a path it may not touch is left alone and left
// out of the answer, as a row that the policies hide would be.
void remove(const Config& config, Pool& pool, const http::Request& req, http::Response& res) {
  const std::string bucket = req.matches[1];
  if (refused_bucket(bucket, res))
    return;
  run_scoped(config, pool, req, res, [&](RequestScope& scope) {
    if (refused_without_team(scope, res))
      return;
    Json body = request_json(req);
    if (!body.is_object() || !body.contains("prefixes") || !body["prefixes"].is_array()) {
      storage_error(res, 400, "InvalidRequest", "prefixes must be a list of object paths");
      return;
    }
    Json out = Json::array();
    for (const auto& p : body["prefixes"]) {
      if (!p.is_string())
        continue;
      const std::string path = p.get<std::string>();
      auto file = object_file(config, bucket, path);
      if (!file || !fs::is_regular_file(*file) || !may_write(scope, bucket, path))
        continue;
      Json meta = Json::parse(read_file(*meta_file(config, bucket, path)), nullptr, false);
      remove_object(config, bucket, path);
      Json entry = {{"name", path}, {"bucket_id", bucket}};
      entry["id"] = meta.is_object() ? meta.value("id", "") : "";
      entry["metadata"] = {{"mimetype", meta.is_object() ? meta.value("contentType", "") : ""},
                           {"size", meta.is_object() ? meta.value("size", Json(0)) : Json(0)}};
      out.push_back(entry);
    }
    res.status = 200;
    res.set_content(json_text(out), "application/json");
  });
}

void read_signed(const Config& config, const http::Request& req, http::Response& res) {
  const std::string bucket = req.matches[1];
  const std::string path = req.matches[2];  // decoded once, as every path is
  auto claims = jwt_verify(req.get_param_value("token"), config.jwt_secret);
  if (!claims || !(*claims)["url"].is_string() || !claims->contains("exp")) {
    storage_error(res, 400, "InvalidJWT", "invalid or expired signature");
    return;
  }
  // The address is used as signed (one decode gives the object's name) or after a
  // client encoded it once more as a whole (the client library does: one decode gives
  // the signed, encoded form). Either way the object served is the one the token
  // names, never one spelled out by the address.
  const std::string prefix = bucket + "/";
  const std::string& url = (*claims)["url"].get_ref<const std::string&>();
  if (url.rfind(prefix, 0) != 0 || (url.compare(prefix.size(), std::string::npos, path) != 0 &&
                                    encode_path(url.substr(prefix.size())) != path)) {
    storage_error(res, 400, "InvalidJWT", "invalid or expired signature");
    return;
  }
  serve_object(config, bucket, url.substr(prefix.size()), res);
}

}  // namespace

std::optional<fs::path> object_file(const Config& config, const std::string& bucket,
                                    const std::string& path) {
  if (!known_bucket(bucket) || path.empty() || path.size() > 1024)
    return std::nullopt;
  fs::path out = fs::path(config.data_dir) / "objects" / bucket;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    const std::string seg =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const bool last = slash == std::string::npos;
    if (seg.empty() || seg == "." || seg == ".." || seg.front() == '.' ||
        seg.size() > (last ? kMaxObjectNameBytes : kMaxFolderNameBytes))
      return std::nullopt;
    for (unsigned char c : seg)
      if (c < 0x20 || c == 0x7f || c == '\\')
        return std::nullopt;
    out /= seg;
    if (last)
      break;
    start = slash + 1;
  }
  return out;
}

void remove_object(const Config& config, const std::string& bucket, const std::string& path) {
  std::error_code ec;
  if (auto f = object_file(config, bucket, path))
    fs::remove(*f, ec);
  if (auto m = meta_file(config, bucket, path))
    fs::remove(*m, ec);
}

void register_storage(http::Server& server, const Config& config, Pool& pool) {
  // Reads are public (a signed address carries its own token) and take no body.
  const auto read = http::RouteRule::bodiless();
  // A write names its bucket, and an upload its object, in the path: a wrong one is
  // refused from the head before the key is looked at, as the handler refuses it.
  const auto to_bucket = http::RouteRule::keyed([](const http::Request& head, http::Response& res) {
    return refused_bucket(head.matches[1], res);
  });
  const auto to_object =
      http::RouteRule::keyed([&config](const http::Request& head, http::Response& res) {
        return refused_object(config, head.matches[1], head.matches[2], res);
      });
  server.route(
      "GET", R"(/storage/v1/object/public/([^/]+)/(.+))",
      [&](const http::Request& req, http::Response& res) {
        const std::string bucket = req.matches[1];
        if (bucket != kPublicBucket) {
          storage_error(res, 404, "not_found", "Object not found");
          return;
        }
        serve_object(config, bucket, req.matches[2], res);
      },
      read);
  server.route(
      "GET", R"(/storage/v1/object/sign/([^/]+)/(.+))",
      [&](const http::Request& req, http::Response& res) { read_signed(config, req, res); }, read);
  server.route(
      "POST", R"(/storage/v1/object/sign/([^/]+))",
      [&](const http::Request& req, http::Response& res) {
        sign(config, pool, req, res, req.matches[1], std::nullopt);
      },
      to_bucket);
  server.route(
      "POST", R"(/storage/v1/object/sign/([^/]+)/(.+))",
      [&](const http::Request& req, http::Response& res) {
        sign(config, pool, req, res, req.matches[1], std::string(req.matches[2]));
      },
      to_bucket);
  server.route(
      "DELETE", R"(/storage/v1/object/([^/]+))",
      [&](const http::Request& req, http::Response& res) { remove(config, pool, req, res); },
      to_bucket);
  for (const char* method : {"POST", "PUT"})
    server.route(
        method, R"(/storage/v1/object/([^/]+)/(.+))",
        [&](const http::Request& req, http::Response& res) { upload(config, pool, req, res); },
        to_object);
}

}  // namespace qvb
