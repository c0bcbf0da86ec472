#include "http_util.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jwt.hpp"

namespace qvb {
namespace {

constexpr const char* kAllowHeaders =
    "apikey, authorization, content-type, prefer, range, x-client-info, accept-profile, "
    "content-profile, "
    "x-upsert, cache-control, x-team-token";

bool is_loopback_origin(const std::string& origin) {
  for (const char* prefix : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    const std::string p = prefix;
    if (origin.rfind(p, 0) != 0)
      continue;
    const std::string rest = origin.substr(p.size());
    if (rest.empty())
      return true;
    if (rest[0] != ':' || rest.size() == 1 || rest.size() > 6)
      return false;
    return std::all_of(rest.begin() + 1, rest.end(),
                       [](unsigned char c) { return std::isdigit(c); });
  }
  return false;
}

std::string lower(std::string s) {
  for (auto& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::optional<std::string> json_refusal(std::string_view text) {
  // Per open bracket: whether it is an object, and its members so far.
  std::array<std::pair<bool, std::size_t>, kMaxJsonDepth + 1> open{};
  int depth = 0;
  std::size_t values = 1;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth)
        return "the JSON body nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      open[static_cast<std::size_t>(depth)] = {c == '{', 1};
      ++values;
    } else if (c == ']' || c == '}') {
      depth = std::max(depth - 1, 0);
    } else if (c == ',') {
      if (++values > kMaxJsonValues)
        return "the JSON body holds more than " + std::to_string(kMaxJsonValues) + " values";
      auto& [is_object, members] = open[static_cast<std::size_t>(depth)];
      if (depth > 0 && is_object && ++members > kMaxJsonMembers)
        return "a JSON object in the body has more than " + std::to_string(kMaxJsonMembers) +
               " members";
    }
  }
  return std::nullopt;
}

namespace {

// Builds the value from the parser's events. The library's own builder finds each
// member's name by a walk over the members before it, which made a wide object cost
// the square of its width; here a name is looked up in a hash index once the object
// has more than a few members.
class JsonBuilder {
 public:
  explicit JsonBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return false; }  // JSON text holds none
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(std::string& name) {
    open_.back().name = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Objects this small are searched member by member.
  static constexpr std::size_t kIndexFrom = 16;

  struct Open {
    Json* value;
    std::string name;  // of the member whose value comes next
    std::unordered_map<std::string, std::size_t> index;
  };

  // Where the next value goes: the root, the end of an array, or the named member
  // (its first place when the name came before).
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& top = open_.back();
    if (top.value->is_array()) {
      auto& items = *top.value->get_ptr<Json::array_t*>();
      items.push_back(std::move(value));
      return &items.back();
    }
    // As the vector it is: members by place, not by name.
    auto& members = static_cast<Json::object_t::Container&>(*top.value->get_ptr<Json::object_t*>());
    std::optional<std::size_t> at;
    if (members.size() < kIndexFrom) {
      for (std::size_t i = 0; i < members.size() && !at; ++i)
        if (members[i].first == top.name)
          at = i;
    } else {
      if (top.index.empty())
        for (std::size_t i = 0; i < members.size(); ++i)
          top.index.emplace(members[i].first, i);
      if (auto it = top.index.find(top.name); it != top.index.end())
        at = it->second;
    }
    if (at) {
      members[*at].second = std::move(value);
      return &members[*at].second;
    }
    if (!top.index.empty())
      top.index.emplace(top.name, members.size());
    members.emplace_back(std::move(top.name), std::move(value));
    return &members.back().second;
  }

  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  // A container stays where it was placed until it is closed: nothing is added to
  // the one around it meanwhile.
  bool open(Json value) {
    open_.push_back({place(std::move(value)), {}, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Open> open_;
};

}  // namespace

// Depth and size are checked by a scan of their own: a parser callback runs on every
// value and, with the library's bookkeeping, made parsing grow with the square of
// the element count.
Json parse_json(const std::string& text) {
  if (json_refusal(text))
    return Json(Json::value_t::discarded);
  Json value;
  JsonBuilder builder(value);
  if (!Json::sax_parse(text, &builder))
    return Json(Json::value_t::discarded);
  return value;
}

void send_error(http::Response& res, int status, const std::string& code,
                const std::string& message, const std::string& details, const std::string& hint) {
  Json body = {{"code", code},
               {"message", message},
               {"details", details.empty() ? Json(nullptr) : Json(details)},
               {"hint", hint.empty() ? Json(nullptr) : Json(hint)}};
  res.status = status;
  res.set_content(json_text(body), "application/json; charset=utf-8");
}

int status_for_sqlstate(const std::string& code, bool signed_in) {
  if (code.size() == 5 && code.rfind("PT", 0) == 0 &&
      std::isdigit(static_cast<unsigned char>(code[2])))
    return std::stoi(code.substr(2));
  if (code == "42501")
    return signed_in ? 403 : 401;
  if (code == "23503" || code == "23505")
    return 409;
  if (code == "42P01" || code == "42883")
    return 404;
  const std::string cls = code.substr(0, 2);
  if (cls == "08" || cls == "53")
    return 503;
  if (cls == "21" || cls == "25" || cls == "40" || cls == "54" || cls == "57" || cls == "XX" ||
      cls == "2D")
    return 500;
  if (cls == "28" || cls == "0L" || cls == "0P")
    return 403;
  return 400;
}

void send_pg_error(http::Response& res, const PgError& e, bool signed_in) {
  send_error(res, status_for_sqlstate(e.code, signed_in), e.code, e.message, e.details, e.hint);
}

void apply_cors(const Config& config, const http::Request& req, http::Response& res) {
  const std::string origin = req.get_header_value("Origin");
  if (origin.empty() || !(is_loopback_origin(origin) || origin == config.public_url))
    return;
  res.set_header("Access-Control-Allow-Origin", origin);
  res.set_header("Vary", "Origin");
  res.set_header("Access-Control-Expose-Headers", "Content-Range");
}

void answer_preflight(const Config& config, const http::Request&, http::Response& res) {
  res.set_header("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
  res.set_header("Access-Control-Allow-Headers",
                 config.team_token_header == "x-team-token"
                     ? std::string(kAllowHeaders)
                     : std::string(kAllowHeaders) + ", " + config.team_token_header);
  res.set_header("Access-Control-Max-Age", "600");
  res.status = 204;
}

std::optional<nlohmann::json> api_claims(const Config& config, const http::Request& req) {
  std::string token = req.get_header_value("apikey");
  if (token.empty()) {
    const std::string auth = req.get_header_value("Authorization");
    if (lower(auth.substr(0, 7)) == "bearer ")
      token = auth.substr(7);
  }
  if (token.empty())
    return std::nullopt;
  auto claims = jwt_verify(token, config.jwt_secret);
  if (!claims || !(*claims)["role"].is_string())
    return std::nullopt;
  const std::string role = (*claims)["role"];
  if (role != "anon" && role != "authenticated")
    return std::nullopt;
  return claims;
}

RequestScope::RequestScope(Connection& conn, const Config& config, const http::Request& req,
                           const nlohmann::json& claims)
    : tx_(conn) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : req.headers) {
    const std::string key = lower(name);
    if (key == "cookie")
      continue;
    headers[key] = value;
  }
  // The role comes from a verified key and is one of two fixed names. It is taken in
  // the same statement as the request settings (set_config of "role" is SET LOCAL
  // ROLE), one round trip fewer for every request.
  role_ = claims["role"] == "authenticated" ? "authenticated" : "anon";
  // Reads change nothing: a procedure called by GET that would write fails (25006).
  const bool read_only = req.method == "GET" || req.method == "HEAD";
  tx_.exec(std::string("SELECT set_config('request.headers', $1, true), "
                       "set_config('request.jwt.claims', $2, true), "
                       "set_config('request.method', $3, true), set_config('request.path', $4, "
                       "true), set_config('quorvanel.team_token_header', $5, true), "
                       "set_config('role', $6, true)") +
               (read_only ? ", set_config('transaction_read_only', 'on', true)" : ""),
           {json_text(headers), json_text(claims), req.method, req.path, config.team_token_header,
            role_});
  auto r = tx_.exec("SELECT public.map_request_team_id()");
  if (r.rows() == 1 && !r.is_null(0, 0))
    team_id_ = r.get(0, 0);
}

}  // namespace qvb
