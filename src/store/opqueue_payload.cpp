/*
 * Stamps offline operation payloads with their format version and checks that stamp on reading.
 * Both entry points parse the text, look up the last top-level "v" with member and let unsupported
 * judge it. version_task goes on to replace the stamp and sort the object with canonicalise, so
 * equal payloads give equal text.
 */
#include "store/opqueue_payload.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/json.h"

namespace orlin::store {

namespace json = core::json;

namespace {

// Sorts the members of every object by key, keeping the last value of a repeated key.
void canonicalise(json::Value& v) {
  if (auto* arr = std::get_if<json::Value::Array>(&v.v)) {
    // Array elements keep their order; only objects inside them are sorted.
    for (auto& e : *arr) canonicalise(e);
    return;
  }
  auto* obj = std::get_if<json::Value::Object>(&v.v);
  if (!obj) return;
  // Sorted by key and then by payload position, so the last of a repeated key wins.
  std::vector<std::size_t> order(obj->size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& ka = (*obj)[a].key;
    const auto& kb = (*obj)[b].key;
    return ka != kb ? ka < kb : a < b;
  });
  json::Value::Object unique;
  unique.reserve(obj->size());
  // For {"b":1,"a":2,"a":3} the order is 1, 2, 0: the second "a" overwrites the first, giving
  // {"a":3,"b":1}.
  for (std::size_t i : order) {
    auto& m = (*obj)[i];
    if (!unique.empty() && unique.back().key == m.key) {
      unique.back().value = std::move(m.value);
    } else {
      unique.push_back(std::move(m));
    }
  }
  for (auto& m : unique) canonicalise(m.value);
  *obj = std::move(unique);
}

// The last member named `key`, or null.
const json::Value* member(const json::Value& v, std::string_view key) {
  const auto* obj = v.as_object();
  if (!obj) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& m : *obj) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

// The type must match as well as the value, so 1.0, "1" and -1 are refused.
std::optional<std::string> unsupported(const json::Value& v) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.v); u && *u == kTaskVersion) {
    return std::nullopt;
  }
  return "unsupported offline op payload version " + json::to_text(v) + "; row retained";
}

}  // namespace

std::optional<std::string> check_task_version(std::string_view task_json) {
  auto parsed = json::parse(task_json);
  if (!parsed) return parsed.error().text();
  const json::Value* v = member(*parsed, kTaskVersionKey);
  // Also reached for JSON that is not an object, since member finds nothing there.
  if (!v) return std::nullopt;
  return unsupported(*v);
}

StoreResult<std::string> version_task(std::string_view task_json) {
  auto parsed = json::parse(task_json);
  if (!parsed) return fail(StoreError::serde(parsed.error().text()));
  if (!parsed->as_object()) return fail(StoreError::serde("offline op task must be a JSON object"));
  if (const json::Value* v = member(*parsed, kTaskVersionKey)) {
    if (auto message = unsupported(*v)) return fail(StoreError::serde(std::move(*message)));
  }
  auto& obj = std::get<json::Value::Object>(parsed->v);
  // Removes every top-level "v", so a repeated one leaves a single stamp; a "v" in a nested object
  // stays.
  std::erase_if(obj, [](const json::Member& m) { return m.key == kTaskVersionKey; });
  obj.push_back(json::Member{std::string(kTaskVersionKey), json::Value(kTaskVersion)});
  // Moves the appended stamp to its sorted place, for example ahead of "z".
  canonicalise(*parsed);
  return json::to_text(*parsed);
}

}  // namespace orlin::store
