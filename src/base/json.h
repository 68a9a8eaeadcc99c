// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"

namespace base {

// Keys keep the order they were added in, which is the order records declare their fields.
using Json = nlohmann::ordered_json;

// The product's JSON text: two-space indentation, "key": value, empty containers as [] and {},
// the HTML-sensitive <, > and & (and U+2028, U+2029) as \u escapes, invalid UTF-8 as U+FFFD.
// No trailing line feed. `indent` false gives the compact one-line form.
[[nodiscard]] std::string encodeJson(const Json& value, bool indent = true);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
[[nodiscard]] inline Json jsonTime(Time t) {
    return formatRFC3339Nano(t);
}

// How a list field is written when it has no entries.
enum class EmptyList {
    Null,   // "key": null
    Omit,   // key left out
    Array,  // "key": []
};

// Builds one record's object field by field, so each field states its own empty-value rule.
class JsonObject {
  public:
    JsonObject& set(std::string_view key, Json value) {
        m_obj[std::string(key)] = std::move(value);
        return *this;
    }
    // Left out when the string is empty.
    JsonObject& setOmitEmpty(std::string_view key, std::string_view value) {
        if (!value.empty()) m_obj[std::string(key)] = std::string(value);
        return *this;
    }
    // Left out when the number is zero.
    template <class N>
    requires std::is_arithmetic_v<N> JsonObject& setOmitZero(std::string_view key, N value) {
        if (value != N{}) m_obj[std::string(key)] = value;
        return *this;
    }
    // Left out when the object has no members (an absent nested record).
    JsonObject& setOmitEmptyObject(std::string_view key, Json value) {
        if (!value.is_null() && !value.empty()) m_obj[std::string(key)] = std::move(value);
        return *this;
    }
    // Entries are converted with Json's own conversions or an ADL `toJson(const T&)`.
    template <class T>
    JsonObject& setList(std::string_view key, const std::vector<T>& items, EmptyList rule) {
        if (items.empty()) {
            if (rule == EmptyList::Null) m_obj[std::string(key)] = nullptr;
            if (rule == EmptyList::Array) m_obj[std::string(key)] = Json::array();
            return *this;
        }
        Json arr = Json::array();
        for (const auto& item : items) {
            if constexpr (std::is_constructible_v<Json, const T&>)
                arr.push_back(Json(item));
            else
                arr.push_back(toJson(item));
        }
        m_obj[std::string(key)] = std::move(arr);
        return *this;
    }
    [[nodiscard]] Json build() { return std::move(m_obj); }

  private:
    Json m_obj = Json::object();
};

}  // namespace base
