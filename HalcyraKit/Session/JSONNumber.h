#pragma once

// The settings files' reader for members that are any JSON number (the
// shared strict readers cover text, whole numbers and Booleans).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "API/JSONDecode.h"

namespace hc::settingsjson {

// The member `key` as a double; it must be present, non-null and a number.
inline double requireNumber(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json& value = strict::requireMember(object, key);
    if (!value.is_number())
        throw DecodingError(DecodingError::Problem::wrongType, std::string(key));
    return value.get<double>();
}

}  // namespace hc::settingsjson
