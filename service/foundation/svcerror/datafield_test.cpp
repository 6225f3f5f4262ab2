#include "svcerror/datafield.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace datafield {
namespace {

struct Params {
  std::string SourcePath;
  bool Flag = false;
  std::uint8_t U8 = 0;
  std::int64_t I64 = 0;
  float F32 = 0;
  double F64 = 0;
  Time When;
  std::optional<int> Maybe;
  std::vector<std::string> List;
  std::vector<std::uint8_t> Bytes;
  std::map<std::string, int> Unsupported;
};

TEST(Validate, RequiredFieldsByType) {
  Params empty;
  Params full{"/src", true, 1, -1, 0.5f, std::nan(""), Time{std::chrono::seconds{1}}, 0, {"a"}, {0},
              {{"k", 1}}};
  auto rules = [](const Params& p) {
    DataMap m;
    auto add = [&m](FieldRef f, const char* name) {
      m.push_back({std::move(f), DataSpec{.Name = name, .Required = true}});
    };
    add(&p.SourcePath, "SourcePath");
    add(&p.Flag, "Flag");
    add(&p.U8, "U8");
    add(&p.I64, "I64");
    add(&p.F32, "F32");
    add(&p.F64, "F64");
    add(&p.When, "When");
    add(&p.Maybe, "Maybe");
    add(&p.List, "List");
    add(&p.Bytes, "Bytes");
    return m;
  };
  auto full_rules = rules(full);
  EXPECT_TRUE(Validate(&full_rules).empty());
  auto empty_rules = rules(empty);
  auto errs = Validate(&empty_rules);
  ASSERT_EQ(errs.size(), empty_rules.size());
  for (const auto& e : errs) {
    EXPECT_EQ(e.ErrCode, 1001);
    EXPECT_EQ(e.Text(), "Required error");
    EXPECT_EQ(e.CodePrefix, "Tuvane");
  }
}

TEST(Validate, RequiredMessageAndData) {
  Params p;
  DataMap m = {{&p.SourcePath,
                DataSpec{.Name = "SourcePath", .Required = true, .ErrorMessage = "can't be empty"}}};
  auto errs = Validate(&m);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Text(), "SourcePath: can't be empty: Required error");
  EXPECT_EQ(errs[0].ToJson(),
            R"({"message":"SourcePath: can't be empty: Required error","code_prefix":"Tuvane",)"
            R"("code":1001,"retryable":false,"data":{"fieldName":"SourcePath"}})");
}

TEST(Validate, UnsupportedTypes) {
  Params p;
  DataMap required = {{&p.Unsupported, DataSpec{.Name = "U", .Required = true}}};
  auto errs = Validate(&required);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].ErrCode, 1004);
  EXPECT_EQ(errs[0].Text(), "Type error");
  DataMap optional = {{&p.Unsupported, DataSpec{.Name = "U"}}};
  EXPECT_TRUE(Validate(&optional).empty());
}

TEST(Validate, CustomChecks) {
  Params p;
  int calls = 0;
  DataMap m = {{&p.I64, DataSpec{.Name = "I64",
                                 .Validate = [&](const FieldRef&, const DataSpec&) {
                                   ++calls;
                                   return kit::New("too small");
                                 }}}};
  auto errs = Validate(&m);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].ErrCode, 1000);
  EXPECT_EQ(errs[0].Text(), "too small: Internal error");
  // A required field that holds nothing fails before its custom check runs.
  m[0].second.Required = true;
  calls = 0;
  errs = Validate(&m);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].ErrCode, 1001);
  EXPECT_EQ(calls, 0);
}

TEST(Validate, BadArguments) {
  auto errs = Validate(nullptr);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].ErrCode, 1005);
  EXPECT_EQ(errs[0].Text(), "Bad input arguments error");
  FieldRef none;
  DataSpec rule;
  auto err = ValidateField(&none, &rule);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Bad input arguments error");
}

TEST(KitError, JsonRoundTrip) {
  auto e = kiterror::NewBasicTuvaneError(kiterror::DeserializationError);
  EXPECT_EQ(e.ToJson(),
            R"({"message":"Deserialization error","code_prefix":"Tuvane","code":1003,)"
            R"("retryable":false,"data":null})");
  auto back = errortype::ServiceError::FromJson(e.ToJson());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Text(), "Deserialization error");
  EXPECT_EQ(back->ErrCode, 1003);
  EXPECT_EQ(kiterror::Text(1006), "");
}

}  // namespace
}  // namespace datafield
