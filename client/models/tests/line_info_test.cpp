#include "models/line_info.h"

#include <gtest/gtest.h>

namespace mirel {
namespace {

using nlohmann::json;

TEST(LineInfo, EmptyObjectDecodesToAllAbsentAndEncodesFifteenNullsInOrder) {
  auto line = LineInfo::fromJson(json::object());
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, LineInfo{});
  const auto out = line->toJson();
  const std::vector<std::string> expected = {
      "cbiId", "customerId", "ip", "port", "account", "password", "addressStr",
      "addressStrTraditional", "addressStrEnglish", "region", "country", "type", "endTime",
      "feature", "status"};
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_null()) << key;
  }
  // Comparing vectors checks the sequence as well as the names, so reordering the fields in toJson
  // fails here.
  EXPECT_EQ(keys, expected);
}

TEST(LineInfo, FullRecordSurvivesItsJsonForm) {
  const json in = {{"cbiId", 7}, {"customerId", 10086}, {"ip", "203.0.113.7"}, {"port", 1080},
                   {"account", "u"}, {"password", "p,w"}, {"addressStr", "日本 东京"},
                   {"addressStrTraditional", "日本 東京"}, {"addressStrEnglish", "Tokyo"},
                   {"region", "Kanto"}, {"country", "Japan"}, {"type", 6},
                   {"endTime", 9007199254740993LL}, {"feature", "f"}, {"status", -1},
                   {"unknown", {1, 2}}};
  auto line = LineInfo::fromJson(in);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->endTime, 9007199254740993LL);  // beyond a double's exact range
  EXPECT_EQ(line->addressStr, QStringLiteral("日本 东京"));
  // What the record only carries comes back as it came.
  EXPECT_EQ(line->customerId(), 10086);
  EXPECT_EQ(line->addressStrTraditional(), QStringLiteral("日本 東京"));
  EXPECT_EQ(line->addressStrEnglish(), QStringLiteral("Tokyo"));
  EXPECT_EQ(line->region(), QStringLiteral("Kanto"));
  EXPECT_EQ(line->country(), QStringLiteral("Japan"));
  EXPECT_EQ(line->status(), -1);
  json known = in;
  known.erase("unknown");
  EXPECT_EQ(json::parse(line->toJson().dump()), known);
  auto again = LineInfo::fromJson(json::parse(line->toJson().dump()));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *line);
}

struct DecodeCase {
  // Becomes part of the generated test name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  json in;
  bool ok;
};

class LineInfoDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(LineInfoDecode, WrongTypeFailsWholeRecord) {
  EXPECT_EQ(LineInfo::fromJson(GetParam().in).has_value(), GetParam().ok);
}

// A number must be a JSON integer: 5.0 fails although it is whole, and so does true.
// 18446744073709551615 is 2^64 - 1, above the int64 maximum of 9223372036854775807, and is refused
// rather than wrapped. A null field counts as absent, but a null document is no record at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineInfoDecode,
    ::testing::Values(DecodeCase{"portAsInteger", {{"port", 1080}}, true},
                      DecodeCase{"portAsString", {{"port", "1080"}}, false},
                      DecodeCase{"portAsReal", {{"port", 5.0}}, false},
                      DecodeCase{"portAsBool", {{"port", true}}, false},
                      DecodeCase{"ipAsNumber", {{"ip", 1}}, false},
                      DecodeCase{"typeAsObject", {{"type", json::object()}}, false},
                      DecodeCase{"endTimeAboveInt64", {{"endTime", 18446744073709551615ULL}}, false},
                      DecodeCase{"nullField", {{"ip", nullptr}, {"port", nullptr}}, true},
                      DecodeCase{"notAnObject", json::array({1}), false},
                      DecodeCase{"nullDocument", json(), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Carried fields given in any order, some absent, null or given twice, pack the same way.
TEST(LineInfo, CarriedFieldsPackTheSameWhateverTheirOrder) {
  const auto a = LineInfo::fromJson(json::parse(R"({"status":3,"region":"r","customerId":-5,"country":null})"));
  const auto b = LineInfo::fromJson(json::parse(R"({"customerId":-5,"region":"x","status":3,"region":"r"})"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->customerId(), -5);
  EXPECT_EQ(a->status(), 3);
  EXPECT_EQ(a->region(), QStringLiteral("r"));
  EXPECT_FALSE(a->country());
  EXPECT_FALSE(a->addressStrEnglish());
  EXPECT_NE(*a, *LineInfo::fromJson(json::parse(R"({"status":3,"region":"r","customerId":-6})")));
  // A text with a zero byte and one of every length class keep their bytes.
  const std::string odd("a\0b", 3);
  const auto c = LineInfo::fromJson(json{{"addressStrEnglish", odd}, {"country", std::string(70000, 'z')}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->addressStrEnglish()->toStdString(), odd);
  EXPECT_EQ(c->country()->size(), 70000);
}

TEST(LineInfo, TypeLabels) {
  // A type without a label, such as 7, and a missing type both give an empty string.
  const std::pair<json, QString> cases[] = {
      {{{"type", 4}}, QStringLiteral("数据中心")},
      {{{"type", 5}}, QStringLiteral("静态ISP")},
      {{{"type", 6}}, QStringLiteral("优质静态ISP")},
      {{{"type", 7}}, QString()},
      {json::object(), QString()},
  };
  for (const auto& [in, label] : cases) {
    EXPECT_EQ(LineInfo::fromJson(in)->typeLabel(), label) << in.dump();
  }
}

TEST(LineInfo, SameLineFromTwoSourcesIsTwoRecords) {
  auto stored = makeLine({{"cbiId", 3}});
  auto listed = makeLine({{"cbiId", 3}});
  ASSERT_TRUE(stored && listed);
  EXPECT_EQ(stored->cbiId, listed->cbiId);
  EXPECT_NE(stored.get(), listed.get());
  // A wrongly typed id makes makeLine return nullptr, where fromJson would return an empty
  // optional.
  EXPECT_EQ(makeLine({{"cbiId", "3"}}), nullptr);
}

}  // namespace
}  // namespace mirel

namespace mirel {
namespace {

TEST(LineInfoTextPool, RecordsShareEqualTextsAndDecodeAsWithoutThePool) {
  auto record = [](int i, const std::string& account) {
    return nlohmann::json{{"cbiId", i},          {"ip", "10.0.0." + std::to_string(i % 3)},
                          {"account", account},  {"password", "pw"},
                          {"addressStr", "日本 东京"}, {"region", nullptr},
                          {"country", "JP"},     {"feature", "f" + std::to_string(i)}};
  };
  TextPool pool;
  std::vector<LinePtr> pooled;
  // Past the pool's bound: texts met after it is full still decode, unshared.
  const int count = static_cast<int>(TextPool::kMaxTexts) + 50;
  for (int i = 0; i < count; ++i) {
    const auto json = record(i, i < 2 ? "same" : "user" + std::to_string(i));
    LinePtr line = makeLine(json, &pool);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, *LineInfo::fromJson(json)) << i;
    pooled.push_back(line);
  }
  auto shared = [](const std::optional<QString>& a, const std::optional<QString>& b) {
    return a && b && a->constData() == b->constData();
  };
  EXPECT_TRUE(shared(pooled[0]->account, pooled[1]->account));
  EXPECT_TRUE(shared(pooled[0]->addressStr, pooled[count - 1]->addressStr));
  EXPECT_TRUE(shared(pooled[0]->ip, pooled[3]->ip));
  EXPECT_FALSE(shared(pooled[0]->ip, pooled[1]->ip));
  EXPECT_FALSE(pooled[0]->region());
  // Each field has its own texts: the same text in another field is a value of its own.
  const auto other = makeLine(nlohmann::json{{"country", "pw"}}, &pool);
  EXPECT_EQ(other->country(), QStringLiteral("pw"));
  EXPECT_FALSE(shared(other->country(), pooled[0]->password));
}

}  // namespace
}  // namespace mirel
