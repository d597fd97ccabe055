#include "tr_core/base/json.hpp"
#include "tr_core/base/json_members.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace json = tr_core::json;

namespace probe {

// A record of four fields: a text, an 8-bit level, an optional note and retries defaulting to 3.
struct Probe {
  std::string name;
  std::uint8_t level = 0;
  std::optional<std::string> note;
  std::uint32_t retries = 0;
  bool operator==(const Probe&) const = default;
};

void decode(const json::Node& n, Probe& p) {
  json::Fields f(n, "Probe", {"name", "level", "note", "retries"});
  p.name = f.required<std::string>("name");
  p.level = f.required<std::uint8_t>("level");
  p.note = f.optional<std::string>("note");
  p.retries = f.with_default<std::uint32_t>("retries", 3);
}

struct Holder {
  Probe inner;
  std::map<std::string, int> tags;
};

void decode(const json::Node& n, Holder& h) {
  json::Fields f(n, "Holder", {"inner", "tags"});
  h.inner = f.required<Probe>("inner");
  h.tags = f.with_default<std::map<std::string, int>>("tags", {});
}

}  // namespace probe

namespace {

std::string read_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const json::ReadError& e) {
    return e.message();
  }
  return "<no error>";
}

template <class T>
std::string text_error(std::string_view text) {
  return read_error([&] { (void)json::read_text<T>(text); });
}

template <class T>
std::string tree_error(std::string_view text) {
  json::Value v = json::parse(text);
  return read_error([&] { (void)json::read_value<T>(v); });
}

json::Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::chrono::nanoseconds frac = {}) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + frac;
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(JsonWrite, FloatLayout) {
  const struct {
    double d;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.025, "0.025"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {123.456, "123.456"},
      {-1.5, "-1.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::format_f64(c.d), c.text) << c.text;
    EXPECT_EQ(json::write(json::Value(c.d)), c.text) << c.text;
  }
}

TEST(JsonWrite, FloatsReadBackExactly) {
  std::mt19937_64 rng(20250304);
  for (int k = 0; k < 20000; ++k) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string text = json::format_f64(d);
    const json::Value back = json::parse(text);
    ASSERT_TRUE(back.is_number_float()) << text;
    const double r = back.get<double>();
    ASSERT_EQ(std::bit_cast<std::uint64_t>(r), bits) << text;

    float f;
    const auto fbits = static_cast<std::uint32_t>(bits >> 32);
    std::memcpy(&f, &fbits, sizeof f);
    if (!std::isfinite(f)) continue;
    const std::string ftext = json::format_f32(f);
    float fr = 0;
    auto [ptr, ec] = std::from_chars(ftext.data(), ftext.data() + ftext.size(), fr);
    ASSERT_TRUE(ec == std::errc() && ptr == ftext.data() + ftext.size()) << ftext;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(fr), fbits) << ftext;
  }
}

TEST(JsonWrite, Float32DirectAndThroughTree) {
  EXPECT_EQ(json::format_f32(0.1f), "0.1");
  EXPECT_EQ(json::format_f32(1e20f), "1e+20");
  EXPECT_EQ(json::format_f32(16777216.0f), "16777216.0");
  json::Writer w;
  w.begin_object().field("ratio", 0.1f).end_object();
  EXPECT_EQ(w.str(), R"({"ratio":0.1})");
  EXPECT_EQ(json::write(json::Value{{"ratio", json::f32_value(0.1f)}}), R"({"ratio":0.10000000149011612})");
}

TEST(JsonWrite, NonFiniteInTreesAndIntegers) {
  json::Value v = json::Value::object();
  v["nan"] = std::nan("");
  v["inf"] = json::number(std::numeric_limits<double>::infinity());
  v["big"] = std::numeric_limits<std::uint64_t>::max();
  v["low"] = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(json::write(v), R"({"big":18446744073709551615,"inf":null,"low":-9223372036854775808,"nan":null})");
}

TEST(JsonWrite, Escapes) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"/ \x7f caf\xc3\xa9 \xe2\x82\xac", "\"/ \x7f caf\xc3\xa9 \xe2\x82\xac\""},
      {"\"\\\t\x01/\xc3\xa9", R"("\"\\\t\u0001/)"
                              "\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::quote(c.in), c.out);
    EXPECT_EQ(json::parse(c.out).get<std::string>(), c.in) << c.out;
  }
}

TEST(JsonWrite, PrettyLayout) {
  json::Ordered rec = json::Ordered::object();
  rec["a"] = 1;
  rec["b"] = json::Ordered::array({1, 2});
  const std::string expected = "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}";
  EXPECT_EQ(json::write_pretty(rec), expected);
  EXPECT_EQ(json::write_pretty(json::Value{{"b", {1, 2}}, {"a", 1}}), expected);

  json::Writer w(json::Layout::pretty);
  w.begin_object().field("a", 1).key("b").begin_array().value(1).value(2).end_array().end_object();
  EXPECT_EQ(w.str(), expected);

  json::Writer empty(json::Layout::pretty);
  empty.begin_object().key("items").begin_array().end_array().key("meta").begin_object().end_object();
  empty.field("tree", json::Value::array()).end_object();
  EXPECT_EQ(empty.str(), "{\n  \"items\": [],\n  \"meta\": {},\n  \"tree\": []\n}");
  EXPECT_EQ(json::write_pretty(json::Value::object()), "{}");
  EXPECT_EQ(json::write_pretty(json::Value::array()), "[]");

  // A tree nested in a pretty record is indented at its place.
  json::Writer nested(json::Layout::pretty);
  nested.begin_array().value(json::Value{{"k", {true}}}).end_array();
  EXPECT_EQ(nested.str(), "[\n  {\n    \"k\": [\n      true\n    ]\n  }\n]");
}

TEST(JsonWrite, DeclarationOrderVersusTreeOrder) {
  const auto t = at(2025, 3, 4, 5, 6, 7);
  json::Writer w;
  w.begin_object()
      .field("title", "T")
      .field("id", std::uint64_t{7})
      .field("created_at", t)
      .field("note", std::optional<std::string>{})
      .field("tags", std::vector<std::string>{"x", "y"})
      .end_object();
  EXPECT_EQ(w.str(), R"({"title":"T","id":7,"created_at":"2025-03-04T05:06:07Z","note":null,"tags":["x","y"]})");

  json::Value tree = json::Value::object();
  tree["title"] = "T";
  tree["id"] = 7;
  tree["created_at"] = json::time_value(t);
  tree["note"] = nullptr;
  tree["tags"] = {"x", "y"};
  EXPECT_EQ(json::write(tree),
            R"({"created_at":"2025-03-04T05:06:07Z","id":7,"note":null,"tags":["x","y"],"title":"T"})");

  json::Ordered ordered = json::Ordered::object();
  ordered["title"] = "T";
  ordered["id"] = 7;
  EXPECT_EQ(json::write(ordered), R"({"title":"T","id":7})");
}

TEST(JsonWrite, MembersStandUnderTheirOwnNamesWithAnAbsentOptionalAsNull) {
  const probe::Probe absent{"a", 2, std::nullopt, 5};
  EXPECT_EQ(json::write(TR_JSON_MEMBERS(json::Ordered, absent, retries, name, note, level)),
            R"({"retries":5,"name":"a","note":null,"level":2})");
  const probe::Probe noted{"b", 1, "n", 0};
  EXPECT_EQ(json::write(TR_JSON_MEMBERS(json::Value, noted, note, name)), R"({"name":"b","note":"n"})");
}

TEST(JsonWrite, FieldsStandUnderTheirOwnNamesInTheOrderNamedAndTheWriterGoesOn) {
  const probe::Probe p{"a", 2, std::nullopt, 5};
  json::Writer w;
  TR_JSON_FIELDS(w.begin_object(), p, retries, note, name).field("more", true).end_object();
  EXPECT_EQ(w.str(), R"({"retries":5,"note":null,"name":"a","more":true})");
}

TEST(JsonWrite, PathsMustBeUtf8) {
  EXPECT_EQ(json::path_value("/tmp/caf\xc3\xa9"), json::Value("/tmp/caf\xc3\xa9"));
  try {
    json::Writer w;
    w.value(std::filesystem::path("/tmp/\xff"));
    FAIL() << "no error";
  } catch (const tr_core::Error& e) {
    EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
  }
  EXPECT_THROW(json::path_value(std::filesystem::path("\xc3")), tr_core::Error);
}

// ---------------------------------------------------------------------------------------------
// Times

TEST(JsonTime, FractionDigits) {
  using namespace std::chrono;
  const struct {
    json::Time t;
    const char* text;
  } cases[] = {
      {at(2025, 3, 4, 5, 6, 7), "2025-03-04T05:06:07Z"},
      {at(2025, 3, 4, 5, 6, 7, milliseconds{250}), "2025-03-04T05:06:07.250Z"},
      {at(2025, 3, 4, 5, 6, 7, microseconds{1}), "2025-03-04T05:06:07.000001Z"},
      {at(2025, 3, 4, 5, 6, 7, nanoseconds{1}), "2025-03-04T05:06:07.000000001Z"},
      {at(2025, 3, 4, 5, 6, 7, microseconds{123450}), "2025-03-04T05:06:07.123450Z"},
      {at(1969, 12, 31, 23, 59, 59, milliseconds{999}), "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tr_core::time::format_record(c.t), c.text);
    EXPECT_EQ(tr_core::time::parse_record(c.text), c.t) << c.text;
  }
}

TEST(JsonTime, AcceptedForms) {
  using namespace std::chrono;
  const auto base = at(2025, 3, 4, 5, 6, 7, milliseconds{250});
  for (const char* text : {"2025-03-04T05:06:07.25Z", "2025-03-04t05:06:07.250z", "2025-03-04 05:06:07.250Z",
                           "2025-03-04T06:06:07.25+01:00", "2025-03-03T23:36:07.250-05:30"})
    EXPECT_EQ(tr_core::time::parse_record(text), base) << text;
  EXPECT_EQ(tr_core::time::parse_record("2016-12-31T23:59:60Z"), at(2017, 1, 1, 0, 0, 0));
}

TEST(JsonTime, RefusedForms) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"2025-03-04T05:06:07", "premature end of input"},
      {"2025-03-04", "premature end of input"},
      {"2025-03-04X05:06:07Z", "input contains invalid characters"},
      {"2025-03-04T05:06:07.Z", "input contains invalid characters"},
      {"2025-03-04T05:06:07.1234567890Z", "input contains invalid characters"},
      {"2025-03-04T05:06:07Z ", "trailing input"},
      {"2025-13-04T05:06:07Z", "input is out of range"},
      {"2025-02-29T05:06:07Z", "input is out of range"},
      {"2025-03-04T24:06:07Z", "input is out of range"},
      {"2300-01-01T00:00:00Z", "input is out of range"},
  };
  for (const auto& c : cases) {
    try {
      tr_core::time::parse_record(c.text);
      ADD_FAILURE() << "no error: " << c.text;
    } catch (const tr_core::Error& e) {
      EXPECT_EQ(e.message(), c.error) << c.text;
      EXPECT_EQ(e.kind(), tr_core::Error::Kind::invalid) << c.text;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Reading: syntax

TEST(JsonRead, SyntaxErrors) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru e", "expected ident at line 1 column 4"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"[1, 'a']", "expected value at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"{\"a\":1}\n x", "trailing characters at line 2 column 2"},
      {"// note\n1", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error([&] { json::parse(c.text); }), c.error) << c.text;
    EXPECT_EQ(read_error([&] { json::Document::parse(c.text); }), c.error) << c.text;
  }
}

TEST(JsonRead, ErrorCarriesTextAndPosition) {
  try {
    json::parse("[\n  1,\n  x]");
    FAIL() << "no error";
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.text(), "expected value");
    EXPECT_EQ(e.line(), 3u);
    EXPECT_EQ(e.column(), 3u);
    EXPECT_TRUE(e.has_position());
    EXPECT_EQ(tr_core::Error(e).context("reading peers.json").chain(),
              "reading peers.json: expected value at line 3 column 3");
  }
}

TEST(JsonRead, NestingLimit) {
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_NO_THROW(json::parse(ok));
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(read_error([&] { json::parse(deep); }), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  for (int k = 0; k < 129; ++k) objects += "{\"a\":";
  EXPECT_EQ(read_error([&] { json::parse(objects); }), "recursion limit exceeded at line 1 column 641");
  // A lower limit of the caller's own.
  EXPECT_NO_THROW(json::parse(std::string(127, '[') + std::string(127, ']'), 127));
  EXPECT_EQ(read_error([&] { json::parse(ok, 127); }), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonRead, BoundedTextHoldsAtMostOneValuePerBytesPerValue) {
  // A list of n copies of `item` between brackets and commas.
  const auto list = [](const std::string& item, std::size_t n) {
    std::string out = "[";
    for (std::size_t k = 0; k < n; ++k) out += (k ? "," : "") + item;
    return out + "]";
  };
  struct Case {
    std::string what;
    std::string text;
    bool reads;
  };
  const std::string record = R"({"path":"src/a.cpp","sha256":"0123456789abcdef","size":1234,"indexed":true})";
  const std::vector<Case> cases = {
      {"a few small values", "[0,{},[],null]", true},
      {"records of words and numbers", list(record, 5000), true},
      {"texts of ids", list("\"2f7d0c3a-7b1e-4a55-9d6e-1c2b3a4d5e6f\"", 5000), true},
      {"empty objects", list("{}", 100'000), false},
      {"small numbers", list("0", 100'000), false},
      {"nested empty lists", list("[[]]", 100'000), false},
  };
  for (const auto& c : cases) {
    // The bound is on the tree alone: the plain reader takes every case.
    EXPECT_NO_THROW(json::Document::parse(c.text)) << c.what;
    if (c.reads) {
      EXPECT_EQ(json::Document::parse_bounded(c.text).value(), json::parse(c.text)) << c.what;
    } else {
      EXPECT_THAT(read_error([&] { json::Document::parse_bounded(c.text); }),
                  ::testing::StartsWith("too many values for the size of the text at line 1 column "))
          << c.what;
    }
  }
}

TEST(JsonRead, TryParseGivesNothingOnlyForTextThatDoesNotRead) {
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  const struct {
    std::string text;
    std::size_t depth;
    bool reads;
  } cases[] = {
      {R"({"b":[1,2.5,"x"],"a":{}})", json::kMaxDepth, true},
      {"null", json::kMaxDepth, true},  // a null document is a value, not a failure
      {"  false ", json::kMaxDepth, true},
      {ok, json::kMaxDepth, true},
      {ok, 127, false},
      {"{", json::kMaxDepth, false},
      {"[1,]", json::kMaxDepth, false},
      {"\"\xff\"", json::kMaxDepth, false},
      {"", json::kMaxDepth, false},
  };
  for (const auto& c : cases) {
    auto v = json::try_parse(c.text, c.depth);
    ASSERT_EQ(v.has_value(), c.reads) << c.text;
    if (v) {
      EXPECT_EQ(*v, json::parse(c.text, c.depth)) << c.text;
    }
  }
}

TEST(JsonRead, Numbers) {
  const json::Value big = json::parse("18446744073709551615");
  EXPECT_TRUE(big.is_number_unsigned());
  EXPECT_EQ(big.get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  const json::Value over = json::parse("18446744073709551616");
  EXPECT_TRUE(over.is_number_float());
  EXPECT_EQ(over.get<double>(), 18446744073709551616.0);
  const json::Value low = json::parse("-9223372036854775808");
  EXPECT_TRUE(low.is_number_integer() && !low.is_number_unsigned());
  EXPECT_EQ(low.get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(json::parse("-9223372036854775809").is_number_float());
  const json::Value minus_zero = json::parse("-0");
  EXPECT_TRUE(minus_zero.is_number_float());
  EXPECT_TRUE(std::signbit(minus_zero.get<double>()));
  EXPECT_EQ(json::parse("1e-400").get<double>(), 0.0);
  EXPECT_EQ(json::parse("1E2").get<double>(), 100.0);
  EXPECT_TRUE(json::parse("5").is_number_unsigned());
  EXPECT_EQ(json::parse("-5").get<std::int64_t>(), -5);
}

TEST(JsonRead, TextsAndRepeatedKeys) {
  EXPECT_EQ(json::parse(R"("\/\b\f\n\r\t\u00e9\ud83d\ude00\"\\")").get<std::string>(),
            "/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\"\\");
  EXPECT_EQ(json::parse(R"("a\u0000b")").get<std::string>(), std::string("a\0b", 3));
  const json::Value v = json::parse(R"({"a":1,"b":{"x":[1]},"a":2})");
  EXPECT_EQ(v["a"], 2);
  EXPECT_EQ(v.size(), 2u);
  const json::Value w = json::parse(" \t\r\n[ 1 , { } , [ ] ] \n");
  EXPECT_EQ(json::write(w), "[1,{},[]]");
}

// ---------------------------------------------------------------------------------------------
// Reading: records

TEST(JsonRecord, KeysInAnyOrderAndUnknownKeys) {
  const probe::Probe want{"alpha", 7, "n", 9};
  EXPECT_EQ(json::read_text<probe::Probe>(R"({"name":"alpha","level":7,"note":"n","retries":9})"), want);
  EXPECT_EQ(
      json::read_text<probe::Probe>(R"({"extra":[{"deep":null}],"retries":9,"note":"n","level":7,"name":"alpha"})"),
      want);
  EXPECT_EQ(json::read_value<probe::Probe>(json::parse(R"({"retries":9,"note":"n","level":7,"name":"alpha","x":1})")),
            want);
}

TEST(JsonRecord, OptionalAndDefaultedFields) {
  const auto p = json::read_text<probe::Probe>(R"({"name":"a","level":1})");
  EXPECT_EQ(p.note, std::nullopt);
  EXPECT_EQ(p.retries, 3u);
  EXPECT_EQ(json::read_text<probe::Probe>(R"({"name":"a","level":1,"note":null})").note, std::nullopt);
  EXPECT_EQ(text_error<probe::Probe>(R"({"name":"a","level":1,"retries":null})"),
            "invalid type: unit value, expected u32 at line 1 column 36");
}

TEST(JsonRecord, RepeatedKeys) {
  EXPECT_EQ(text_error<probe::Probe>(R"({"name":"a","level":1,"name":"b"})"),
            "duplicate field `name` at line 1 column 28");
  EXPECT_EQ(text_error<probe::Probe>("{\"note\":null,\n \"level\":1,\n \"note\" : \"x\"}"),
            "duplicate field `note` at line 3 column 8");
  // Repeated unknown keys are skipped; a value tree keeps the later value and never refuses.
  EXPECT_EQ(json::read_text<probe::Probe>(R"({"x":1,"name":"a","x":2,"level":1})").name, "a");
  EXPECT_EQ(json::read_value<probe::Probe>(json::parse(R"({"name":"a","level":1,"name":"b"})")).name, "b");
  // A map field takes every member; a repeated key keeps the later value.
  const auto h = json::read_text<probe::Holder>(R"({"inner":{"name":"a","level":1},"tags":{"k":1,"k":2}})");
  EXPECT_EQ(h.tags, (std::map<std::string, int>{{"k", 2}}));
}

TEST(JsonRecord, MissingFields) {
  EXPECT_EQ(text_error<probe::Probe>(R"({"level":1})"), "missing field `name` at line 1 column 11");
  EXPECT_EQ(tree_error<probe::Probe>(R"({"level":1})"), "missing field `name`");
  EXPECT_EQ(text_error<probe::Holder>("{\"inner\": {\"name\":\"a\"\n}, \"tags\": {}}"),
            "missing field `level` at line 2 column 1");
}

TEST(JsonRecord, ListForm) {
  EXPECT_EQ(json::read_text<probe::Probe>(R"(["a",1,"n",4])"), (probe::Probe{"a", 1, "n", 4}));
  EXPECT_EQ(json::read_text<probe::Probe>(R"(["a",1,null])"), (probe::Probe{"a", 1, std::nullopt, 3}));
  EXPECT_EQ(text_error<probe::Probe>(R"(["a",1])"),
            "invalid length 2, expected struct Probe with 4 elements at line 1 column 7");
  EXPECT_EQ(tree_error<probe::Probe>(R"(["a"])"), "invalid length 1, expected struct Probe with 4 elements");
  EXPECT_EQ(text_error<probe::Probe>(R"(["a",1,null,5,6])"), "trailing characters at line 1 column 15");
  EXPECT_EQ(tree_error<probe::Probe>(R"(["a",1,null,5,6])"), "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(text_error<probe::Probe>(R"(["a",300,null,5])"),
            "invalid value: integer `300`, expected u8 at line 1 column 8");
}

TEST(JsonRecord, WrongTypesAndRanges) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"name":"a","level":300})", "invalid value: integer `300`, expected u8 at line 1 column 23"},
      {R"({"name":"a","level":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 22"},
      {R"({"name":"a","level":1,"retries":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 35"},
      {R"({"name":"a","level":1,"retries":1e20})",
       "invalid type: floating point `1e+20`, expected u32 at line 1 column 36"},
      {R"({"name":null,"level":1})", "invalid type: unit value, expected a string at line 1 column 12"},
      {R"({"name":[1],"level":1})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"name":{},"level":1})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"name":true,"level":1})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"name":"a","level":"7"})", "invalid type: string \"7\", expected u8 at line 1 column 23"},
      {R"({"name":"a","level":"a\"b\n\t"})", "invalid type: string \"a\\\"b\\n\\t\", expected u8 at line 1 column 30"},
      {R"("x")", "invalid type: string \"x\", expected struct Probe at line 1 column 3"},
      {R"(5)", "invalid type: integer `5`, expected struct Probe at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<probe::Probe>(c.text), c.error) << c.text;
  EXPECT_EQ(tree_error<probe::Probe>(R"({"name":"a","level":1,"retries":1.5})"),
            "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(tree_error<probe::Probe>("null"), "invalid type: unit value, expected struct Probe");
}

TEST(JsonRecord, FieldTypes) {
  EXPECT_EQ(json::read_text<float>("0.1"), 0.1f);
  EXPECT_EQ(json::read_text<double>("3"), 3.0);
  EXPECT_EQ(json::read_text<std::int8_t>("-128"), -128);
  EXPECT_EQ(text_error<std::int8_t>("-129"), "invalid value: integer `-129`, expected i8 at line 1 column 4");
  EXPECT_EQ(text_error<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(json::read_text<std::vector<std::uint8_t>>("[1,2,255]"), (std::vector<std::uint8_t>{1, 2, 255}));
  EXPECT_EQ(text_error<std::vector<std::uint8_t>>("[1,2,256]"),
            "invalid value: integer `256`, expected u8 at line 1 column 8");
  EXPECT_EQ(text_error<std::vector<int>>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(text_error<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(text_error<std::filesystem::path>("1"),
            "invalid type: integer `1`, expected path string at line 1 column 1");
  EXPECT_EQ((json::read_text<std::pair<int, std::string>>(R"([1,"a"])")), (std::pair<int, std::string>{1, "a"}));
  EXPECT_EQ((text_error<std::pair<int, int>>("[1]")),
            "invalid length 1, expected a tuple of size 2 at line 1 column 3");
  EXPECT_EQ((text_error<std::pair<int, int>>("[1,2,3]")), "trailing characters at line 1 column 6");
  EXPECT_EQ(json::read_text<json::Value>(R"({"b":[1.5],"a":null})"), json::Value({{"a", nullptr}, {"b", {1.5}}}));
  EXPECT_EQ(json::read_text<json::Time>(R"("2025-03-04T05:06:07.250Z")"),
            at(2025, 3, 4, 5, 6, 7, std::chrono::milliseconds{250}));
  EXPECT_EQ(text_error<json::Time>(R"("2025-03-04")"), "premature end of input at line 1 column 12");
  EXPECT_EQ(
      text_error<json::Time>("5"),
      "invalid type: integer `5`, expected a formatted date and time string or a unix timestamp at line 1 column 1");
}

TEST(JsonRecord, IntegerKeyedMaps) {
  using Map = std::map<std::uint8_t, int>;
  EXPECT_EQ(json::read_text<Map>(R"({"1":5,"20":6})"), (Map{{1, 5}, {20, 6}}));
  EXPECT_EQ(text_error<Map>(R"({"x":1})"), "invalid value: expected key to be a number in quotes at line 1 column 2");
  EXPECT_EQ(text_error<Map>(R"({"300":1})"), "invalid value: integer `300`, expected u8 at line 1 column 5");
  EXPECT_EQ(text_error<Map>(R"({"12x":1})"), "expected `\"` at line 1 column 5");
  EXPECT_EQ(tree_error<Map>(R"({"-1":1})"), "invalid value: integer `-1`, expected u8");
}

TEST(JsonRecord, RefusingUnknownKeys) {
  auto strict = [](std::string_view text, std::initializer_list<std::string_view> fields) {
    return read_error([&] {
      auto doc = json::Document::parse(text);
      json::Fields f(doc.node(), "Strict", fields, {.refuse_unknown = true, .tag = "type"});
    });
  };
  EXPECT_EQ(strict(R"({"a":1,"type":"x","zz":2,"c":3})", {"a", "b"}),
            "unknown field `zz`, expected `a` or `b` at line 1 column 22");
  EXPECT_EQ(strict(R"({"c":3})", {}), "unknown field `c`, there are no fields at line 1 column 4");
  EXPECT_EQ(strict(R"({"a":1,"type":"x"})", {"a"}), "<no error>");
}

// ---------------------------------------------------------------------------------------------
// Reading: enumerations

TEST(JsonEnum, UnitVariants) {
  auto color = [](std::string_view text, std::initializer_list<std::string_view> variants) {
    return read_error([&] {
      auto doc = json::Document::parse(text);
      (void)json::read_enum(doc.node(), variants);
    });
  };
  EXPECT_EQ(color(R"("x")", {"a", "b", "c"}), "unknown variant `x`, expected one of `a`, `b`, `c` at line 1 column 3");
  EXPECT_EQ(color(R"("x")", {"a", "b"}), "unknown variant `x`, expected `a` or `b` at line 1 column 3");
  EXPECT_EQ(color(R"("x")", {"a"}), "unknown variant `x`, expected `a` at line 1 column 3");
  EXPECT_EQ(color(R"("x")", std::initializer_list<std::string_view>{}),
            "unknown variant `x`, there are no variants at line 1 column 3");
  EXPECT_EQ(color("5", {"a"}), "expected value at line 1 column 1");
  EXPECT_EQ(color("{}", {"a"}), "expected value at line 1 column 2");
  EXPECT_EQ(color(R"({"a":null,"b":null})", {"a", "b"}), "expected value at line 1 column 9");
  EXPECT_EQ(color(R"({"a":1})", {"a"}), "invalid type: integer `1`, expected unit at line 1 column 6");
  EXPECT_EQ(color(R"({"z":null})", {"a"}), "unknown variant `z`, expected `a` at line 1 column 4");

  auto doc = json::Document::parse(R"(["b",{"c":null}])");
  EXPECT_EQ(json::read_enum(doc.node().at(0), {"a", "b", "c"}), 1u);
  EXPECT_EQ(json::read_enum(doc.node().at(1), {"a", "b", "c"}), 2u);

  auto tree = [](std::string_view text) {
    json::Value v = json::parse(text);
    return read_error([&] { (void)json::read_enum(json::Node(v), {"a", "b"}); });
  };
  EXPECT_EQ(tree(R"({"a":null,"b":null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(tree("5"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(tree(R"("q")"), "unknown variant `q`, expected `a` or `b`");
}

TEST(JsonEnum, VariantsWithData) {
  const std::initializer_list<std::string_view> routes = {"Relay", "Ip", "Custom"};
  auto doc = json::Document::parse(R"([{"Ip":"1.2.3.4:5"},"Ip",{"Ip":"x","Relay":"y"}])");
  const auto v = json::read_variant(doc.node().at(0), routes);
  EXPECT_EQ(v.index, 1u);
  ASSERT_TRUE(v.data);
  EXPECT_EQ(v.data->as<std::string>(), "1.2.3.4:5");

  const auto bare = json::read_variant(doc.node().at(1), routes);
  EXPECT_FALSE(bare.data);
  EXPECT_EQ(read_error([&] { doc.node().at(1).fail_type("unit variant", "newtype variant"); }),
            "invalid type: unit variant, expected newtype variant at line 1 column 24");
  EXPECT_EQ(read_error([&] { json::read_variant(doc.node().at(2), routes); }), "expected value at line 1 column 34");
}

TEST(JsonEnum, InternallyTagged) {
  const std::initializer_list<std::string_view> ops = {"add", "remove", "move", "copy", "test", "replace"};
  auto tag = [&](std::string_view text) -> std::string {
    try {
      auto doc = json::Document::parse(text);
      return std::to_string(json::read_tag(doc.node(), "type", "Op", ops));
    } catch (const json::ReadError& e) {
      return e.message();
    }
  };
  EXPECT_EQ(tag(R"({"path":"/a","type":"move"})"), "2");
  EXPECT_EQ(tag(R"({"type":1})"), "1");
  EXPECT_EQ(tag(R"({"path":"/a"})"), "missing field `type` at line 1 column 13");
  EXPECT_EQ(tag(R"({"type":"add","type":"add"})"), "duplicate field `type` at line 1 column 20");
  EXPECT_EQ(
      tag(R"({"type":"nope"})"),
      "unknown variant `nope`, expected one of `add`, `remove`, `move`, `copy`, `test`, `replace` at line 1 column 14");
  EXPECT_EQ(tag(R"({"type":6})"), "invalid value: integer `6`, expected variant index 0 <= i < 6 at line 1 column 9");
  EXPECT_EQ(tag(R"({"type":true})"), "invalid type: boolean `true`, expected variant identifier at line 1 column 12");
  EXPECT_EQ(tag("[1]"), "invalid type: sequence, expected internally tagged enum Op at line 1 column 0");

  // The variant's fields are read from the same object, the tag left aside.
  auto doc = json::Document::parse(R"({"type":"move","from":"/a"})");
  EXPECT_EQ(read_error([&] {
              json::Fields f(doc.node(), "Move", {"from", "path"}, {.refuse_unknown = true, .tag = "type"});
              (void)f.required<std::string>("from");
              (void)f.required<std::string>("path");
            }),
            "missing field `path` at line 1 column 27");
}

TEST(JsonEnum, Untagged) {
  auto doc = json::Document::parse(R"([3,"three",[3]])");
  auto read = [](const json::Node& n) {
    return json::read_untagged<std::string>(n, "Shape",
                                            {[](const json::Node& x) { return std::to_string(x.as<int>()); },
                                             [](const json::Node& x) { return x.as<std::string>(); }});
  };
  EXPECT_EQ(read(doc.node().at(0)), "3");
  EXPECT_EQ(read(doc.node().at(1)), "three");
  EXPECT_EQ(read_error([&] { read(doc.node().at(2)); }),
            "data did not match any variant of untagged enum Shape at line 1 column 14");
}

TEST(JsonRecord, TreeErrorsCarryNoPosition) {
  json::Value v = json::parse(R"({"name":"a","level":300})");
  try {
    (void)json::read_value<probe::Probe>(v);
    FAIL() << "no error";
  } catch (const json::ReadError& e) {
    EXPECT_FALSE(e.has_position());
    EXPECT_EQ(e.message(), "invalid value: integer `300`, expected u8");
  }
  // A Document taken apart keeps the tree.
  auto doc = json::Document::parse(R"({"k":[1,2]})");
  json::Value taken = doc.take();
  EXPECT_EQ(json::write(taken), R"({"k":[1,2]})");
}

}  // namespace
