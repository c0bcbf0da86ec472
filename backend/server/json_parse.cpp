#include "json_parse.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qvb {
namespace {

// Eight bytes at a time: strings and whitespace make up most of a large body, and
// looking at them a byte at a time was most of the cost of reading one.
constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

// The high bit of each byte of `v` that is below `n` (n at most 0x80). Only the lowest
// flagged byte is exact: a borrow may flag some above it.
constexpr std::uint64_t bytes_below(std::uint64_t v, unsigned char n) {
  return (v - kOnes * n) & ~v & kHighBits;
}
constexpr std::uint64_t bytes_equal(std::uint64_t v, unsigned char c) {
  return bytes_below(v ^ (kOnes * c), 1);
}

// The first byte from `p` on that `flags` marks (eight at a time) or `stop_byte` takes
// (one at a time, the last few), or end.
template <class Flags, class StopByte>
const char* find_first(const char* p, const char* end, Flags flags, StopByte stop_byte) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      if (const std::uint64_t hit = flags(v))
        return p + std::countr_zero(hit) / 8;
      p += 8;
    }
  }
  while (p != end && !stop_byte(static_cast<unsigned char>(*p)))
    ++p;
  return p;
}

// Where the run of bytes a string holds as they stand ends: at a quote, a backslash,
// a control byte or the first byte of a UTF-8 sequence.
const char* plain_run_end(const char* p, const char* end) {
  return find_first(
      p, end,
      [](std::uint64_t v) {
        return bytes_equal(v, '"') | bytes_equal(v, '\\') | bytes_below(v, 0x20) | (v & kHighBits);
      },
      [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; });
}

const char* quote_or_backslash(const char* p, const char* end) {
  return find_first(
      p, end, [](std::uint64_t v) { return bytes_equal(v, '"') | bytes_equal(v, '\\'); },
      [](unsigned char c) { return c == '"' || c == '\\'; });
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A member name's place in the index: SipHash (libsodium's short hash) under a key
// drawn at random when the process first needs it. An unkeyed hash (std::hash is the
// same in every build) lets anyone find, once, names that all land in a few slots,
// and then every object of them costs time quadratic in its width; without the key
// nobody can tell which names collide.
std::size_t name_hash(std::string_view name) {
  static const auto key = [] {
    if (sodium_init() < 0)
      throw std::runtime_error("libsodium failed to start");
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k;
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  static_assert(crypto_shorthash_BYTES == sizeof(std::uint64_t));
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(name.data()), name.size(),
                   key.data());
  std::uint64_t h;
  std::memcpy(&h, out, sizeof h);
  return static_cast<std::size_t>(h);
}

// Where each member's name sits among an object's members, for objects too wide to
// search member by member. Open addressing over member positions; the names stay in
// the members themselves.
class NameIndex {
 public:
  // The position of `name` among `members` (whose first `count` are indexed), or,
  // when it is not there, `count` after noting that it will be placed there.
  template <class Members>
  std::size_t find_or_add(const Members& members, std::size_t count, const std::string& name) {
    if (2 * (count + 1) > slots_.size())
      grow(members, count);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = name_hash(name) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        slots_[i] = static_cast<std::uint32_t>(count + 1);
        return count;
      }
      if (members[slots_[i] - 1].first == name)
        return slots_[i] - 1;
    }
  }

 private:
  template <class Members>
  void grow(const Members& members, std::size_t count) {
    slots_.assign(std::max<std::size_t>(64, std::bit_ceil(4 * (count + 1))), 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = 0; at < count; ++at) {
      std::size_t i = name_hash(members[at].first) & mask;
      while (slots_[i] != 0)
        i = (i + 1) & mask;
      slots_[i] = static_cast<std::uint32_t>(at + 1);
    }
  }

  std::vector<std::uint32_t> slots_;  // member position + 1; 0 is free
};

// A member list as a view from a base position of the reader's shared member stack.
template <class Stack>
struct MembersFrom {
  const Stack& stack;
  std::size_t base;
  const auto& operator[](std::size_t i) const { return stack[base + i]; }
};

// Recursive descent over the text. The limits of json_refusal are checked as the
// values come, counted the same way, so a body is read in one pass.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
    // Room for every element the text can hold, up to the limit: memory is touched only
    // as it is used, and a large array is neither copied while it grows nor after.
    items_.reserve(std::min(text.size() / 2, kMaxJsonValues) + 1);
  }

  bool document(Json& out) {
    // A byte order mark before the text is skipped, as it always was.
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0)
      p_ += 3;
    if (!value(out, 0))
      return false;
    skip_whitespace();
    return p_ == end_;
  }

 private:
  // Objects this small are searched member by member.
  static constexpr std::size_t kIndexFrom = 16;

  void skip_whitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }

  bool value(Json& out, int depth) {
    skip_whitespace();
    if (p_ == end_)
      return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        ++p_;
        std::string s;
        if (!string(s))
          return false;
        out = Json(std::move(s));
        return true;
      }
      case 't':
        return literal("true", Json(true), out);
      case 'f':
        return literal("false", Json(false), out);
      case 'n':
        return literal("null", Json(nullptr), out);
      default:
        return number(out);
    }
  }

  bool literal(std::string_view word, Json value, Json& out) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    out = std::move(value);
    return true;
  }

  // At an opening bracket: false when it would nest too deep. Each container counts
  // as a value, as json_refusal counts them.
  bool enter(int depth) {
    if (depth > kMaxJsonDepth)
      return false;
    ++p_;
    ++values_;
    skip_whitespace();
    return true;
  }

  bool closes(char close) {
    if (p_ == end_ || *p_ != close)
      return false;
    ++p_;
    return true;
  }

  // After a value inside brackets: the closing one (`closed`) or a separator.
  bool after_value(char close, bool& closed) {
    skip_whitespace();
    closed = closes(close);
    if (closed)
      return true;
    if (p_ == end_ || *p_ != ',')
      return false;
    ++p_;
    return ++values_ <= kMaxJsonValues;
  }

  bool array(Json& out, int depth) {
    if (!enter(depth))
      return false;
    const std::size_t base = items_.size();
    for (bool closed = closes(']'); !closed;) {
      Json item;
      if (!value(item, depth))
        return false;
      items_.push_back(std::move(item));
      if (!after_value(']', closed))
        return false;
    }
    out = Json(Json::value_t::array);
    auto& items = *out.get_ptr<Json::array_t*>();
    if (base == 0 && 4 * items_.size() >= items_.capacity()) {
      // No array around this one has elements pending, and they fill a good part of
      // the buffer: it is handed over rather than copied, so that a large array's
      // memory is touched once.
      items.swap(items_);
      return true;
    }
    items.reserve(items_.size() - base);
    std::move(items_.begin() + static_cast<std::ptrdiff_t>(base), items_.end(),
              std::back_inserter(items));
    items_.resize(base);
    return true;
  }

  bool object(Json& out, int depth) {
    if (!enter(depth))
      return false;
    const std::size_t base = members_.size();
    NameIndex index;
    std::size_t sent = 0;
    for (bool closed = closes('}'); !closed;) {
      if (++sent > kMaxJsonMembers)
        return false;
      skip_whitespace();
      if (p_ == end_ || *p_ != '"')
        return false;
      ++p_;
      std::string name;
      if (!string(name))
        return false;
      skip_whitespace();
      if (p_ == end_ || *p_ != ':')
        return false;
      ++p_;
      Json member;
      if (!value(member, depth))
        return false;
      place(index, base, std::move(name), std::move(member));
      if (!after_value('}', closed))
        return false;
    }
    out = Json(Json::value_t::object);
    // As the vector it is: the members are moved in by place, already unique.
    auto& members = static_cast<Json::object_t::Container&>(*out.get_ptr<Json::object_t*>());
    members.reserve(members_.size() - base);
    for (std::size_t i = base; i < members_.size(); ++i)
      members.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
    members_.resize(base);
    return true;
  }

  // A name sent before keeps its first place and takes the last value.
  void place(NameIndex& index, std::size_t base, std::string name, Json member) {
    const std::size_t count = members_.size() - base;
    std::size_t at = count;
    if (count < kIndexFrom) {
      for (std::size_t i = base; i < members_.size() && at == count; ++i)
        if (members_[i].first == name)
          at = i - base;
    } else {
      at = index.find_or_add(MembersFrom<decltype(members_)>{members_, base}, count, name);
    }
    if (at < count)
      members_[base + at].second = std::move(member);
    else
      members_.emplace_back(std::move(name), std::move(member));
  }

  // After the opening quote; leaves p_ after the closing one. Bytes are taken as runs
  // between escapes, each UTF-8 sequence checked as RFC 3629 allows it.
  bool string(std::string& out) {
    const char* run = p_;
    for (;;) {
      p_ = plain_run_end(p_, end_);
      if (p_ == end_)
        return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        if (!utf8_sequence())
          return false;
        continue;
      }
      if (c != '\\')
        return false;  // a control character must be escaped
      out.append(run, p_);
      if (!escape(out))
        return false;
      run = p_;
    }
  }

  bool utf8_sequence() {
    const auto at = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    const unsigned char lead = at(0);
    // Second byte's range: narrower after E0 and F0 (overlong forms), ED (surrogates)
    // and F4 (beyond U+10FFFF).
    unsigned char low = 0x80, high = 0xBF;
    std::ptrdiff_t length;
    if (lead < 0xC2) {
      return false;  // a continuation byte, or an overlong two-byte form
    } else if (lead < 0xE0) {
      length = 2;
    } else if (lead < 0xF0) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead < 0xF5) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (end_ - p_ < length || at(1) < low || at(1) > high)
      return false;
    for (std::ptrdiff_t i = 2; i < length; ++i)
      if ((at(i) & 0xC0) != 0x80)
        return false;
    p_ += length;
    return true;
  }

  // At the backslash; appends what the escape stands for.
  bool escape(std::string& out) {
    if (end_ - p_ < 2)
      return false;
    const char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t cp;
    if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF))
      return false;  // a low surrogate needs the high one before it
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
        return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
        return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  bool hex4(std::uint32_t& cp) {
    if (end_ - p_ < 4)
      return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      std::uint32_t digit;
      if (c >= '0' && c <= '9')
        digit = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
      cp = cp << 4 | digit;
    }
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Digits from p_ on, accumulated into `value` while it fits; `fits` turns false on
  // overflow. False when there is not at least one digit.
  bool digits(std::uint64_t& value, bool& fits) {
    const char* start = p_;
    for (; p_ != end_ && is_digit(*p_); ++p_) {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (value > (UINT64_MAX - digit) / 10)
        fits = false;
      value = value * 10 + digit;
    }
    return p_ != start;
  }

  // Integers without a fraction or exponent become int64 (negative) or uint64 while
  // they fit; everything else the correctly rounded double, refused when infinite.
  bool number(Json& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative)
      ++p_;
    std::uint64_t magnitude = 0;
    bool fits = true;
    if (p_ != end_ && *p_ == '0')
      ++p_;
    else if (!digits(magnitude, fits))
      return false;
    bool integer = true;
    std::uint64_t ignored = 0;
    bool ignored_fits = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      integer = false;
      if (!digits(ignored, ignored_fits))
        return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integer = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-'))
        ++p_;
      if (!digits(ignored, ignored_fits))
        return false;
    }
    constexpr std::uint64_t kInt64MinMagnitude = std::uint64_t{1} << 63;
    if (integer && fits && !negative) {
      out = Json(static_cast<Json::number_unsigned_t>(magnitude));
      return true;
    }
    if (integer && fits && magnitude <= kInt64MinMagnitude) {
      out = Json(magnitude == kInt64MinMagnitude ? INT64_MIN
                                                 : -static_cast<Json::number_integer_t>(magnitude));
      return true;
    }
    double d = 0;
    const auto [end, error] = std::from_chars(start, p_, d);
    if (error != std::errc() || end != p_) {
      // Beyond the range of a double: infinite (refused) or towards zero, as strtod
      // rounds it.
      d = std::strtod(std::string(start, p_).c_str(), nullptr);
    }
    if (!std::isfinite(d))
      return false;
    out = Json(d);
    return true;
  }

  const char* p_;
  const char* end_;
  std::size_t values_ = 1;
  // The elements and members read so far of every array and object still open,
  // innermost last: one buffer for the whole text instead of one per container.
  std::vector<Json> items_;
  std::vector<std::pair<std::string, Json>> members_;
};

}  // namespace

std::optional<std::string> json_refusal(std::string_view text) {
  // Per open bracket: whether it is an object, and its members so far.
  std::array<std::pair<bool, std::size_t>, kMaxJsonDepth + 1> open{};
  int depth = 0;
  std::size_t values = 1;
  const char* const end = text.data() + text.size();
  for (const char* p = text.data(); p < end; ++p) {
    const char c = *p;
    if (c == '"') {
      // To the closing quote; the character after a backslash cannot end the string.
      for (p = quote_or_backslash(p + 1, end); p != end && *p == '\\';)
        p = quote_or_backslash(end - p > 2 ? p + 2 : end, end);
      if (p == end)
        break;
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

Json parse_json(std::string_view text) {
  Json value;
  if (!Reader(text).document(value))
    return Json(Json::value_t::discarded);
  return value;
}

}  // namespace qvb
