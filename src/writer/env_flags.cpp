/*
 * Decides whether an environment switch is on; `env_flag_set` looks the variable up and leaves the
 * judgement to `flag_value_set`.
 */
#include "writer/env_flags.h"

#include <cstdlib>

#include "core/text.h"

namespace orlin::writer {

bool flag_value_set(std::optional<std::string_view> value) {
  if (!value) return false;
  return *value == "1" || core::equals_ascii_ci(*value, "true");
}

bool env_flag_set(const char* name) {
  const char* v = std::getenv(name);
  // `getenv` returns null for an unset variable, and a `string_view` must not be built from null.
  return flag_value_set(v ? std::optional<std::string_view>(v) : std::nullopt);
}

}  // namespace orlin::writer
