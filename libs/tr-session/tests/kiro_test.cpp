#include "tr_session/kiro.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tr_session::kiro {
namespace {

using nlohmann::json;

TEST(KiroSteps, TextPiecesAreTheStringTextsInOrder) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"[]", {}},
      {"{}", {}},
      {R"("text")", {}},
      {R"([{"text":"a"},{"text":7},{"image":"x"},"text",null,{"text":""},{"type":"x","text":"b"}])", {"a", "", "b"}},
  };
  for (const auto& [elements, pieces] : cases) {
    const json value = json::parse(elements);
    auto views = text_pieces(value);
    EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), pieces) << elements;
  }
  // The pieces are views into the caller's value.
  const json value = json::parse(R"([{"text":"here"}])");
  auto views = text_pieces(value);
  ASSERT_EQ(views.size(), 1U);
  EXPECT_EQ(views[0].data(), value[0]["text"].get_ref<const std::string&>().data());
}

TEST(KiroSteps, LegacyEnvKeysAreTheFormerNamesInKeyOrder) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"{}", {}},
      {"[]", {}},
      {R"({"PATH":"/bin","TR_X":"1","EG":"x","EG_":"z","EMBERGLADEX":"y"})", {}},
      {R"({"PATH":"/bin","EMBERGLADE_HOME":"/h","EG_\u00e9":"3","EG_B":"2","EG_A":"1","TR_A":"0"})",
       {"EG_A", "EG_B", "EG_\u00e9", "EMBERGLADE_HOME"}},
  };
  for (const auto& [object, keys] : cases) EXPECT_EQ(legacy_env_keys(json::parse(object)), keys) << object;
}

}  // namespace
}  // namespace tr_session::kiro
