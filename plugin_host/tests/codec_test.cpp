/*
 * Tests the binary codec in both directions. Valid values, calls and replies are encoded, decoded
 * and compared with the original. Malformed input is written by hand as bytes or cut from a valid
 * message, and must come back as a failed result, not as an exception. The two parameterized
 * suites take their cases from tables, so a new case there needs only a new row.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <cctype>
#include <cmath>
#include <limits>

#include "plugin_host/codec.h"

using plugin_host::Bytes;
using plugin_host::List;
using plugin_host::Map;
using plugin_host::MethodCall;
using plugin_host::MethodReply;
using plugin_host::StandardMethodCodec;
using plugin_host::Value;

namespace {

struct RoundTripCase {
  const char* name;
  Value value;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

// Wraps the int32 7 in one-element lists: depth 0 gives 7 itself, depth 2 gives [[7]].
Value deepList(int depth) {
  Value v = Value(std::int32_t{7});
  for (int i = 0; i < depth; ++i) v = Value(List{v});
  return v;
}

std::vector<RoundTripCase> roundTripCases() {
  // The NUL string passes its length 3, since a plain literal would end at the NUL and test only
  // "a". The small int64 must not shrink to int32 although 5 would fit, and an empty int32 list
  // must not come back as a plain empty list.
  return {
      {"null", Value()},
      {"true", Value(true)},
      {"false", Value(false)},
      {"int32 zero", Value(std::int32_t{0})},
      {"int32 min", Value(std::numeric_limits<std::int32_t>::min())},
      {"int32 max", Value(std::numeric_limits<std::int32_t>::max())},
      {"int64 min", Value(std::numeric_limits<std::int64_t>::min())},
      {"int64 max", Value(std::numeric_limits<std::int64_t>::max())},
      {"int64 small stays int64", Value(std::int64_t{5})},
      {"double", Value(3.25)},
      {"double negative zero", Value(-0.0)},
      {"double infinity", Value(std::numeric_limits<double>::infinity())},
      {"double denormal", Value(std::numeric_limits<double>::denorm_min())},
      {"empty string", Value("")},
      {"utf8 string", Value("代理连接 ü €  \xF0\x9F\x98\x80")},
      {"string with NUL", Value(std::string("a\0b", 3))},
      {"long string (multi-byte size)", Value(std::string(70000, 'x'))},
      {"uint8 list", Value(std::vector<std::uint8_t>{0, 1, 255})},
      {"int32 list", Value(std::vector<std::int32_t>{-1, 0, 4, std::numeric_limits<std::int32_t>::max()})},
      {"empty int32 list", Value(std::vector<std::int32_t>{})},
      {"int64 list", Value(std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), 9})},
      {"double list", Value(std::vector<double>{1.5, -2.0})},
      {"empty list", Value(List{})},
      {"mixed list", Value(List{Value(), Value(true), Value(std::int32_t{1}), Value("s"), Value(List{})})},
      {"map keeps insertion order",
       Value(Map{{Value("z"), Value(std::int32_t{1})}, {Value("a"), Value(std::int32_t{2})},
                 {Value("m"), Value(std::int32_t{3})}})},
      {"map with non-string keys", Value(Map{{Value(std::int32_t{1}), Value("one")}, {Value(), Value(false)}})},
      {"nested map in list in map",
       Value(Map{{Value("outer"), Value(List{Value(Map{{Value("inner"), Value(std::vector<std::int32_t>{1, 2})}})})}})},
      {"nesting at the limit", deepList(plugin_host::kMaxNestingDepth)},
  };
}

class CodecRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(CodecRoundTrip, ValueSurvivesEncodeAndDecode) {
  const Value& original = GetParam().value;
  const Bytes bytes = StandardMethodCodec::encodeValue(original);
  const auto decoded = StandardMethodCodec::decodeValue(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error;
  // Equality alone would miss a lost sign, because -0.0 == 0.0; comparing the re-encoded bytes
  // below catches it.
  EXPECT_EQ(*decoded.value, original);
  EXPECT_EQ(decoded.value->typeName(), std::string(original.typeName()));
  // Re-encoding gives the same bytes: nothing is reordered or widened on the way.
  EXPECT_EQ(StandardMethodCodec::encodeValue(*decoded.value), bytes);
}

// GoogleTest accepts only letters, digits and underscores in these names, so "int32 zero" becomes
// "int32_zero". The results must stay unique: two case names that differ only in punctuation would
// clash.
INSTANTIATE_TEST_SUITE_P(Values, CodecRoundTrip, ::testing::ValuesIn(roundTripCases()),
                         [](const auto& info) {
                           std::string n;
                           // The cast matters where char is signed: isalnum is undefined for
                           // negative values other than EOF.
                           for (char c : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

// Kept out of the round-trip table because NaN is unequal to itself, so the equality check there
// would fail even for a correct codec.
TEST(Codec, NaNSurvivesAsNaN) {
  const auto decoded = StandardMethodCodec::decodeValue(
      StandardMethodCodec::encodeValue(Value(std::numeric_limits<double>::quiet_NaN())));
  ASSERT_TRUE(decoded.ok());
  ASSERT_TRUE(decoded.value->is<double>());
  EXPECT_TRUE(std::isnan(*decoded.value->get<double>()));
}

TEST(Codec, MapLookupFindsStringKeysAndSetReplacesInPlace) {
  Map m;
  m.set(Value("host"), Value("a"));
  m.set(Value("port"), Value(std::int32_t{1}));
  m.set(Value("host"), Value("b"));
  ASSERT_EQ(m.size(), 2u);
  // The second set of "host" changed the value but left the entry in first place, ahead of "port".
  EXPECT_EQ(*m.entries()[0].key.get<std::string>(), "host");
  EXPECT_EQ(*m.find("host")->get<std::string>(), "b");
  EXPECT_EQ(m.find("missing"), nullptr);
  // An integer key 1 is not the string "1".
  m.set(Value(std::int32_t{1}), Value(true));
  EXPECT_EQ(m.find("1"), nullptr);
}

TEST(Codec, MethodCallRoundTrip) {
  const MethodCall call{"setProxyInfo", Value(Map{{Value("proMode"), Value(std::int32_t{1})},
                                                  {Value("pNames"), Value("a.exe,b.exe")}})};
  const auto decoded = StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(call));
  ASSERT_TRUE(decoded.ok()) << decoded.error;
  EXPECT_EQ(decoded.value->method, "setProxyInfo");
  EXPECT_EQ(decoded.value->arguments, call.arguments);
}

TEST(Codec, RepliesRoundTrip) {
  const std::vector<MethodReply> replies = {
      MethodReply::success(),
      MethodReply::success(Value("load success")),
      MethodReply::error("not_loaded", "loadLibrary has not bound CheckSocks5", Value(List{Value("x")})),
      MethodReply::error("code_only"),
      MethodReply::notImplemented(),
  };
  // All fields are compared for each kind, so a success reply must also come back with its error
  // fields unchanged.
  for (const auto& reply : replies) {
    const auto decoded = StandardMethodCodec::decodeReply(StandardMethodCodec::encodeReply(reply));
    ASSERT_TRUE(decoded.ok()) << decoded.error;
    EXPECT_EQ(decoded.value->kind, reply.kind);
    EXPECT_EQ(decoded.value->value, reply.value);
    EXPECT_EQ(decoded.value->errorCode, reply.errorCode);
    EXPECT_EQ(decoded.value->errorMessage, reply.errorMessage);
    EXPECT_EQ(decoded.value->errorDetails, reply.errorDetails);
  }
}

struct MalformedCase {
  const char* name;
  Bytes bytes;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class CodecMalformedValue : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(CodecMalformedValue, IsAnErrorValue) {
  const auto decoded = StandardMethodCodec::decodeValue(GetParam().bytes);
  EXPECT_FALSE(decoded.ok());
  EXPECT_FALSE(decoded.error.empty());
}

// The loop runs from 0 to the limit + 1 inclusive, which makes two lists more than the limit, with
// a null as the innermost element. The bytes are written by hand, so the encoder plays no part in
// the result.
Bytes tooDeep() {
  Bytes b;
  for (int i = 0; i <= plugin_host::kMaxNestingDepth + 1; ++i) {
    b.push_back(11);  // list
    b.push_back(1);   // of one
  }
  b.push_back(0);
  return b;
}

// Each row breaks one rule. The string {6, 10, 'a'} announces ten bytes and has one; the int32
// list {8, 3, ...} announces three elements, twelve bytes, and has four; the map has a null key
// and then ends; in {0, 0} the first byte is already a complete null. The names go to GoogleTest
// unchanged, so they must be valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Bytes, CodecMalformedValue,
    ::testing::Values(MalformedCase{"empty", {}}, MalformedCase{"unknown_tag", {99}},
                      MalformedCase{"truncated_int32", {3, 1, 2}}, MalformedCase{"truncated_double", {5, 0, 0, 0}},
                      MalformedCase{"string_longer_than_message", {6, 10, 'a'}},
                      MalformedCase{"huge_size", {6, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
                      MalformedCase{"size_over_32_bits", {6, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
                      MalformedCase{"size_of_six_bytes", {6, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
                      MalformedCase{"int32_list_count_exceeds_bytes", {8, 3, 1, 0, 0, 0}},
                      MalformedCase{"list_count_exceeds_bytes", {11, 100, 0}},
                      MalformedCase{"map_missing_value", {12, 1, 0}},
                      MalformedCase{"trailing_bytes", {0, 0}}, MalformedCase{"nesting_too_deep", tooDeep()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Codec, MalformedCallsAndRepliesAreErrorValues) {
  const std::vector<Bytes> calls = {
      {},                                    // nothing
      StandardMethodCodec::encodeValue(Value(std::int32_t{3})),  // name not a string, no arguments
      StandardMethodCodec::encodeValue(Value("m")),              // arguments missing
  };
  for (const auto& b : calls) EXPECT_FALSE(StandardMethodCodec::decodeMethodCall(b).ok());
  // Unlike the lone integer above, this message has its arguments, a null, so the type of the name
  // is the only thing wrong with it.
  Bytes numberAsName = StandardMethodCodec::encodeValue(Value(std::int32_t{3}));
  numberAsName.push_back(0);
  EXPECT_FALSE(StandardMethodCodec::decodeMethodCall(numberAsName).ok());

  // A reply starts with its kind: 0 success, 1 error, 2 not implemented. The error row has all
  // three of its values, as nulls, so it is the null code that must be refused and not a missing
  // part.
  const std::vector<Bytes> replies = {
      {},          // nothing
      {7},         // unknown kind
      {0},         // success without value
      {1, 0, 0, 0},  // error whose code is null
      {2, 0},      // not implemented with trailing bytes
  };
  for (const auto& b : replies) EXPECT_FALSE(StandardMethodCodec::decodeReply(b).ok());
}

TEST(Codec, EveryTruncationOfAValidMessageIsRejected) {
  const Bytes full = StandardMethodCodec::encodeMethodCall(
      MethodCall{"getPidsByNames", Value(Map{{Value("processList"), Value(List{Value("a.exe"), Value("ü.exe")})},
                                             {Value("n"), Value(std::vector<std::int32_t>{1, 2})}})});
  // Stops one byte short of the full message, which is valid. Counts are written ahead of their
  // elements, so a cut inside the arguments leaves a promise unfulfilled instead of a shorter
  // valid message.
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(StandardMethodCodec::decodeMethodCall(std::span(full.data(), n)).ok()) << "prefix of " << n;
  }
}

}  // namespace
