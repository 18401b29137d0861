#pragma once
// Reading provider JSON (Graph, Google) by member and pointer, for the calendar readers.
// A member given twice counts with its first value.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/text.h"

namespace orlin::calendar::jsonu {

inline const core::json::Value* member(const core::json::Value& v, std::string_view key) {
  const auto* obj = v.as_object();
  if (!obj) return nullptr;
  for (const auto& m : *obj) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// "/a/b" style path of member names.
inline const core::json::Value* pointer(const core::json::Value& v, std::string_view path) {
  const core::json::Value* cur = &v;
  while (!path.empty() && cur) {
    path.remove_prefix(1);
    const auto slash = path.find('/');
    cur = member(*cur, path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  }
  return cur;
}

inline const std::string* string_at(const core::json::Value& v, std::string_view path) {
  const auto* p = pointer(v, path);
  return p ? p->as_string() : nullptr;
}

// The trimmed string, when present and not blank.
inline std::optional<std::string> trimmed_at(const core::json::Value& v, std::string_view path) {
  const auto* s = string_at(v, path);
  if (!s) return std::nullopt;
  auto t = core::trim_white_space(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// An integer that fits signed 64 bits.
inline std::optional<std::int64_t> i64_at(const core::json::Value& v, std::string_view path) {
  const auto* p = pointer(v, path);
  if (!p) return std::nullopt;
  if (const auto* u = std::get_if<std::uint64_t>(&p->v)) {
    if (*u <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::int64_t(*u);
    return std::nullopt;
  }
  if (const auto* i = std::get_if<std::int64_t>(&p->v)) return *i;
  return std::nullopt;
}

inline std::optional<bool> bool_at(const core::json::Value& v, std::string_view path) {
  const auto* p = pointer(v, path);
  if (!p) return std::nullopt;
  if (const auto* b = std::get_if<bool>(&p->v)) return *b;
  return std::nullopt;
}

// Percent-encoding of UTF-8 bytes: unreserved characters and `keep` stay as they are.
inline std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~' || keep.find(ch) != std::string_view::npos;
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace orlin::calendar::jsonu
