#pragma once
// Switches read from the process environment.

#include <optional>
#include <string_view>

namespace orlin::writer {

// True when an environment flag's value switches it on: exactly "1" or, ignoring ASCII
// case, "true". Absent, empty or anything else (" 1", "yes", "on") is off.
bool flag_value_set(std::optional<std::string_view> value);
// The flag `name` of the process environment, read now.
bool env_flag_set(const char* name);

}  // namespace orlin::writer
