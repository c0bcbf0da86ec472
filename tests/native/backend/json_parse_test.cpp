// Reading outside JSON: every answer (refused or the value, with its number types) is
// compared with nlohmann::ordered_json::parse, whose reading the handlers were built
// on; the limits of json_refusal come on top of it.
#include "json_parse.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qvb {
namespace {

// Same type everywhere (uint64 and int64 compare equal as values) and the same text.
::testing::AssertionResult same(const Json& a, const Json& b) {
  if (a.type() != b.type())
    return ::testing::AssertionFailure()
           << a.dump() << " is a " << a.type_name() << ", " << b.dump() << " a " << b.type_name();
  if (a.is_array() || a.is_object()) {
    if (a.size() != b.size())
      return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    auto i = a.begin();
    for (auto j = b.begin(); j != b.end(); ++i, ++j) {
      if (a.is_object() && i.key() != j.key())
        return ::testing::AssertionFailure() << "names " << i.key() << " and " << j.key();
      if (auto r = same(*i, *j); !r)
        return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.dump() != b.dump())
    return ::testing::AssertionFailure() << a.dump() << " and " << b.dump();
  return ::testing::AssertionSuccess();
}

// What parse_json must answer: the library's value, or discarded where the library
// refuses the text or json_refusal does.
::testing::AssertionResult reads_as_library(const std::string& text) {
  const Json ours = parse_json(text);
  Json library;
  bool refused = json_refusal(text).has_value();
  if (!refused) {
    try {
      library = Json::parse(text);
    } catch (const Json::exception&) {
      refused = true;
    }
  }
  if (refused)
    return ours.is_discarded() ? ::testing::AssertionSuccess()
                               : ::testing::AssertionFailure()
                                     << "accepted as " << ours.dump() << ", refused by "
                                     << (json_refusal(text) ? "the limits" : "the library");
  if (ours.is_discarded())
    return ::testing::AssertionFailure() << "refused, the library reads " << library.dump();
  return same(ours, library);
}

std::string nested(int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string text;
  for (int i = 0; i < depth; ++i)
    text += open;
  text += inner;
  for (int i = 0; i < depth; ++i)
    text += close;
  return text;
}

std::string members(int n, int distinct) {
  std::string text = "{";
  for (int i = 0; i < n; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(i % distinct) + "\":" + std::to_string(i);
  return text + "}";
}

TEST(JsonParse, TrickyTextsReadAsTheLibraryReadsThem) {
  const std::string pad = "abcdefghijklmnop";  // so that a byte is met eight at a time too
  std::vector<std::string> cases = {
      // Whitespace, empty text, trailing content, byte order mark.
      "",
      " ",
      " \t\n\r1\r\n\t ",
      "\f1",
      "\v1",
      "1 x",
      "[1] [2]",
      "{}}",
      "[1]]",
      "\xEF\xBB\xBF{}",
      "\xEF\xBB\xBF",
      "\xEF\xBB{}",
      " \xEF\xBB\xBF{}",
      // Literals.
      "true",
      "false",
      "null",
      "nul",
      "truex",
      "True",
      "[true,false,null]",
      "nulll",
      // Numbers.
      "0",
      "-0",
      "-0.0",
      "0.0",
      "1.0",
      "1E+2",
      "1e-2",
      "1E2",
      "-1e0",
      "1e400",
      "-1e400",
      "1e-400",
      "4.9e-324",
      "2.4e-324",
      "2.2250738585072014e-308",
      "1.7976931348623157e308",
      "1.7976931348623159e308",
      "0.1",
      "3.141592653589793238462643383279",
      "123456789012345678901234567890.5",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "9223372036854775807",
      "9223372036854775808",
      std::string(400, '9'),
      "-" + std::string(400, '9'),
      "01",
      "-01",
      "00",
      "-",
      "--1",
      "1.",
      "1.e2",
      ".5",
      "+1",
      "1e",
      "1e+",
      "1e-",
      "0x10",
      "1_0",
      "Infinity",
      "NaN",
      "[1,-0,2.50,1e1]",
      // Escapes.
      R"("")",
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u0000")",
      R"("\u00e9\u20AC\uFFFF")",
      R"("\ud83d\ude9b")",
      R"("\uD83D\uDE9B")",
      R"("\ud83d")",
      R"("\ude9b")",
      R"("\ud83d\u0041")",
      R"("\ud83dx")",
      R"("\ud83d\")",
      R"("\ud83d\ud83d")",
      R"("\u12")",
      R"("\u12g4")",
      R"("\x41")",
      R"("\'")",
      R"("\a")",
      R"("\)",
      "\"\\",
      R"("abc)",
      // Control characters unescaped, DEL as it stands.
      "\"\x01\"",
      "\"\t\"",
      "\"\n\"",
      std::string("\"\0\"", 3),
      "\"\x1f\"",
      "\"\x7f\"",
      // Structure.
      "[]",
      "{}",
      "[ ]",
      "{ }",
      "[1,]",
      "[,1]",
      "[1,,2]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"a\":}",
      "{1:2}",
      "{\"a\":1 \"b\":2}",
      "[1 2]",
      "[",
      "]",
      "{",
      "{\"a\"",
      "{\"a\":1",
      "[\"a\":1]",
      "{\"a\",1}",
      // A name sent twice keeps its first place and its last value.
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"b":1},"c":0,"a":[2]})",
      R"({"\u0061":1,"a":2})",
      members(40, 25),
      members(2000, 700),
  };
  // Each byte from 0x80 alone, and the sequences at the edges of RFC 3629.
  for (int b = 0x80; b <= 0xFF; ++b)
    cases.push_back("\"" + pad + static_cast<char>(b) + "\"");
  for (const char* seq :
       {"\xC2\x80",         "\xDF\xBF",         "\xC0\x80",         "\xC1\xBF",
        "\xE0\xA0\x80",     "\xE0\x80\x80",     "\xE0\x9F\xBF",     "\xEF\xBF\xBF",
        "\xED\x9F\xBF",     "\xED\xA0\x80",     "\xED\xBF\xBF",     "\xEE\x80\x80",
        "\xF0\x90\x80\x80", "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF",
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE2\x82",         "\xF0\x9F\x9A",
        "\xE2\x28\xA1",     "\xF0\x9F\x9A\x28", "\xC3\x28",         "\xC3"}) {
    cases.push_back("\"" + std::string(seq) + "\"");
    cases.push_back("\"" + pad + seq + pad + "\"");
    cases.push_back("{\"" + pad + seq + "\":1}");
  }
  // Nesting at and past the limit, arrays and objects.
  for (int depth : {kMaxJsonDepth - 1, kMaxJsonDepth, kMaxJsonDepth + 1}) {
    cases.push_back(nested(depth, "[", "1", "]"));
    cases.push_back(nested(depth, "{\"a\":", "1", "}"));
    cases.push_back(nested(depth, "[", "", "]"));
  }
  for (const auto& text : cases)
    EXPECT_TRUE(reads_as_library(text)) << "text: " << text;
}

std::string zeros(std::size_t n) {
  std::string text = "[0";
  for (std::size_t i = 1; i < n; ++i)
    text += ",0";
  return text + "]";
}

TEST(JsonParse, LimitsOnMembersAndValuesHoldAtTheirEdges) {
  // Texts the library reads but the limits refuse: parse_json answers as json_refusal
  // does, in its one pass.
  const int most = static_cast<int>(kMaxJsonMembers);
  const struct {
    std::string text;
    bool read;
  } cases[] = {
      {members(most, most), true},
      {members(most + 1, most + 1), false},
      {members(most + 1, 3), false},  // a repeated name counts as sent
      {"[" + members(most, most) + "," + members(most, most) + "]", true},
      // The root, the array and its separators: one value fewer than the limit, and the
      // limit itself.
      {zeros(kMaxJsonValues - 1), true},
      {zeros(kMaxJsonValues), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json(c.text).is_discarded(), !c.read) << c.text.substr(0, 40);
    EXPECT_EQ(json_refusal(c.text).has_value(), !c.read) << c.text.substr(0, 40);
  }
  // A wide object's repeated names, found through its index.
  EXPECT_EQ(parse_json(members(most, 3)).dump(), R"({"k0":9999,"k1":9997,"k2":9998})");
}

TEST(JsonParse, TextAfterANulByteIsRefused) {
  // The library stops at a NUL byte as if the text ended there; a body is read whole.
  const std::string text("{\"a\":1}\0{", 9);
  EXPECT_NO_THROW(Json::parse(text));
  EXPECT_TRUE(parse_json(text).is_discarded());
}

// This thread's CPU time, so that tests running beside this one count for little.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Names of eight characters, "m" and a counter of seven base-32 digits, from 0 on;
// with `bits` > 0 only those whose `hash` is zero in its low `bits` bits.
std::vector<std::string> counter_names(std::size_t count, int bits,
                                       const std::function<std::uint64_t(std::string_view)>& hash) {
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  std::vector<std::string> out;
  char name[8] = {'m', '0', '0', '0', '0', '0', '0', '0'};
  for (std::uint64_t n = 0; out.size() < count; ++n) {
    for (std::uint64_t rest = n, i = 7; i > 0; --i, rest >>= 5)
      name[i] = "0123456789abcdefghijklmnopqrstuv"[rest & 31];
    if (bits == 0 || (hash(std::string_view(name, 8)) & mask) == 0)
      out.emplace_back(name, 8);
  }
  return out;
}

std::string objects_of(const std::vector<std::string>& names, int objects) {
  std::string object = "{";
  for (std::size_t i = 0; i < names.size(); ++i)
    object += (i ? ",\"" : "\"") + names[i] + "\":" + std::to_string(i % 10);
  object += "}";
  std::string text = "[" + object;
  for (int i = 1; i < objects; ++i)
    text += "," + object;
  return text + "]";
}

TEST(JsonParse, NamesMadeToCollideCostNoMoreThanPlainNames) {
  // An outsider knows the program, not the key the index draws when the process starts:
  // names that collide for the index's hash without that key (std::hash, which an
  // index would use unkeyed, or SipHash with a key of zeros) collide no more than any.
  // 12 low bits in common: every table the index grows through, up to the 65,536
  // slots of the widest object, puts them in 16 runs or fewer. Found in about 41
  // million tries each.
  const auto unkeyed_std = [](std::string_view name) -> std::uint64_t {
    return std::hash<std::string_view>{}(name);
  };
  const auto zero_key_siphash = [](std::string_view name) -> std::uint64_t {
    static const std::array<unsigned char, crypto_shorthash_KEYBYTES> zeros{};
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(name.data()), name.size(),
                     zeros.data());
    std::uint64_t h;
    std::memcpy(&h, out, sizeof h);
    return h;
  };
  const struct {
    const char* hash;
    std::function<std::uint64_t(std::string_view)> fn;
  } cases[] = {{"std::hash", unkeyed_std}, {"SipHash, key of zeros", zero_key_siphash}};
  constexpr int kObjects = 4;
  constexpr int kBits = 12;
  const std::string plain = objects_of(counter_names(kMaxJsonMembers, 0, nullptr), kObjects);
  for (const auto& c : cases) {
    const std::string colliding = objects_of(counter_names(kMaxJsonMembers, kBits, c.fn), kObjects);
    ASSERT_EQ(colliding.size(), plain.size());
    // The fastest of a few rounds, taken in turn, so that a pause of the machine
    // counts against neither.
    double plain_s = 1e9, colliding_s = 1e9;
    for (int round = 0; round < 5; ++round) {
      for (auto [text, best] : {std::pair{&plain, &plain_s}, std::pair{&colliding, &colliding_s}}) {
        const double started = cpu_seconds();
        const Json value = parse_json(*text);
        *best = std::min(*best, cpu_seconds() - started);
        ASSERT_EQ(value.size(), static_cast<std::size_t>(kObjects));
        ASSERT_EQ(value[0].size(), kMaxJsonMembers);
      }
    }
    EXPECT_LE(colliding_s, 2 * plain_s)
        << c.hash << ": " << colliding_s * 1e3 << " ms against " << plain_s * 1e3 << " ms";
  }
}

TEST(JsonParse, RefusalCountsNothingInsideStrings) {
  const std::string deep(kMaxJsonDepth + 1, '[');
  const struct {
    std::string text;
    std::optional<std::string> refusal;
  } cases[] = {
      {"\"" + deep + "\"", std::nullopt},
      {R"("\"")" + deep, "the JSON body nests deeper than 256 levels"},
      {R"("\\")" + deep, "the JSON body nests deeper than 256 levels"},
      {R"("\\\"[[[" )", std::nullopt},
      {"\"" + deep, std::nullopt},  // never closed
      {"\"\\", std::nullopt},
      {"[\"" + std::string(20, ',') + "\"" + std::string(1'000'000, ',') + "]",
       "the JSON body holds more than 1000000 values"},
      {members(static_cast<int>(kMaxJsonMembers) + 1, 1'000'000),
       "a JSON object in the body has more than 10000 members"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_refusal(c.text), c.refusal) << c.text.substr(0, 40);
}

std::vector<std::string> words(std::string_view list, char separator) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t end = std::min(list.find(separator, at), list.size());
    out.emplace_back(list.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Documents written by a seeded generator, then as sent and with a byte changed,
// dropped, doubled or cut off: mostly valid texts with every kind of value, and
// mostly invalid ones just next to them.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string document() {
    std::string text;
    value(text, 0);
    return text;
  }

  std::string mutate(std::string text) {
    if (text.empty())
      return text;
    const std::size_t at = pick(text.size());
    switch (pick(4)) {
      case 0:
        text[at] = kBytes[pick(sizeof kBytes - 1)];
        break;
      case 1:
        text.erase(at, 1);
        break;
      case 2:
        text.insert(at, 1, text[at]);
        break;
      default:
        text.resize(at);
    }
    return text;
  }

 private:
  // Bytes that make or break structure, escapes and UTF-8.
  static constexpr char kBytes[] = "{}[],:\"\\u0-+.eE \x80\xBF\xC2\xE0\xED\xF0\xF4\xFF\x01";

  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  const std::string& any(const std::vector<std::string>& list) { return list[pick(list.size())]; }

  void space(std::string& text) {
    static const char* const kSpaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
    text += kSpaces[pick(std::size(kSpaces))];
  }

  void value(std::string& text, int depth) {
    space(text);
    switch (pick(depth < 4 ? 8 : 6)) {
      case 0:
        text += std::array{"true", "false", "null"}[pick(3)];
        break;
      case 1:
      case 2:
        number(text);
        break;
      case 3:
      case 4:
      case 5:
        string(text);
        break;
      case 6: {
        text += '[';
        const std::size_t n = pick(5);
        for (std::size_t i = 0; i < n; ++i) {
          if (i)
            text += ',';
          value(text, depth + 1);
        }
        space(text);
        text += ']';
        break;
      }
      default: {
        text += '{';
        const std::size_t n = pick(6);
        for (std::size_t i = 0; i < n; ++i) {
          if (i)
            text += ',';
          space(text);
          if (pick(3) == 0)
            text += "\"k\"";  // repeated names
          else
            string(text);
          space(text);
          text += ':';
          value(text, depth + 1);
        }
        space(text);
        text += '}';
      }
    }
    space(text);
  }

  void number(std::string& text) {
    static const auto kNumbers = words(
        "0 -0 7 -12 4294967296 18446744073709551615 18446744073709551616 -9223372036854775808 "
        "-9223372036854775809 0.5 -2.25 1e3 1E-3 6.02e+23 1e308 1e309 5e-324 1e-330 "
        "0.30000000000000004 123456789.987654321",
        ' ');
    if (pick(2) == 0)
      return void(text += any(kNumbers));
    if (pick(3) == 0)
      text += '-';
    text += std::to_string(pick(1'000'000));
    if (pick(2) == 0)
      text += "." + std::to_string(pick(100'000));
    if (pick(3) == 0)
      text += std::string("e") + (pick(2) ? "-" : "+") + std::to_string(pick(320));
  }

  void string(std::string& text) {
    // Plain runs, escapes, and UTF-8 of every length up to the last code point.
    static const auto kPieces = words(
        "a|plain text |\\\"|\\\\|\\/|\\n|\\t|\\b\\f\\r|\\u0041|\\u00e9|\\u20ac|\\uD83D\\uDE9B|"
        "\\u0000|\xC3\xA9|\xE6\x9D\xB1|\xF0\x9F\x9A\x9B|\xED\x9F\xBF|\xF4\x8F\xBF\xBF|"
        "0123456789abcdef|{[,:]}",
        '|');
    text += '"';
    for (std::size_t n = pick(6); n > 0; --n)
      text += any(kPieces);
    text += '"';
  }

  std::mt19937 rng_;
};

TEST(JsonParse, GeneratedAndMutatedDocumentsReadAsTheLibraryReadsThem) {
  Generator gen(20261216);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = gen.document();
    ASSERT_TRUE(reads_as_library(text)) << "text: " << text;
    const std::string changed = gen.mutate(text);
    ASSERT_TRUE(reads_as_library(changed)) << "text: " << changed;
  }
}

}  // namespace
}  // namespace qvb
