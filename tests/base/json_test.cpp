// SPDX-License-Identifier: Apache-2.0
#include "base/json.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Item {
    std::string id;
    int bits = 0;
};
Json toJson(const Item& i) {
    // setOmitZero leaves out bits when it is 0, which is why the second item encodes with its id
    // only.
    return JsonObject().set("id", i.id).setOmitZero("bits", i.bits).build();
}

TEST(Json, EncodesLikeTheProductFiles) {
    // The empty lists show each EmptyList mode: Null writes null, Array writes [], Omit drops the
    // key; setOmitEmpty drops the empty purpose in the same way.
    const Json record = JsonObject()
                            .set("version", 3)
                            .setOmitEmpty("purpose", "")
                            .set("common_name", "a<b>&c")
                            .setList("sans", std::vector<std::string>{}, EmptyList::Null)
                            .setList("ip_addresses", std::vector<std::string>{}, EmptyList::Array)
                            .setList("certificate_ids", std::vector<std::string>{}, EmptyList::Omit)
                            .setList("items", std::vector<Item>{{"k1", 2048}, {"k2", 0}}, EmptyList::Null)
                            .set("created_at", jsonTime(Time::fromUnix(1'797'334'451, 500'000'000)))
                            .set("ok", true)
                            .set("nested", Json::object())
                            .build();
    EXPECT_EQ(encodeJson(record), R"({
  "version": 3,
  "common_name": "a\u003cb\u003e\u0026c",
  "sans": null,
  "ip_addresses": [],
  "items": [
    {
      "id": "k1",
      "bits": 2048
    },
    {
      "id": "k2"
    }
  ],
  "created_at": "2026-12-15T11:34:11.5Z",
  "ok": true,
  "nested": {}
})");
    // Passing false turns indentation off and gives compact output.
    EXPECT_EQ(encodeJson(Json::array({1, "x"}), false), R"([1,"x"])");
}

TEST(Json, EscapesStrings) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"quote\" back\\", R"("quote\" back\\")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"bad\xff", "\"bad\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeJson(Json(c.in)), c.want);
}

}  // namespace
}  // namespace base
