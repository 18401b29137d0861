#include "imap/ids.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/text.h"

namespace orlin::imap::ids {

namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::string_view kZero{"\0", 1};
// The marker words sit between two zero bytes; written as one part each.
constexpr std::string_view kThreadMarker{"\0thread\0", 8};
constexpr std::string_view kWeakMarker{"\0weak\0", 6};
constexpr std::string_view kSiblingMarker{"\0sibling\0", 9};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::array<unsigned char, 32> sha256(std::span<const std::string_view> parts) {
  std::array<unsigned char, 32> out{};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  // SHA-256 over memory cannot fail short of allocation failure; an identifier has no
  // error path, so a failure there is a broken process, not a bad input.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
  for (auto p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) std::abort();
  }
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) std::abort();
  return out;
}

}  // namespace

std::string base58(std::span<const unsigned char> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<unsigned char> digits;
  digits.reserve(bytes.size() * 138 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<unsigned char>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<unsigned char>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::string hash_base58(std::span<const std::string_view> parts) {
  const auto digest = sha256(parts);
  return base58(digest);
}

std::string message_id(std::string_view account, std::string_view key) {
  const std::array<std::string_view, 3> parts{account, kZero, core::trim_white_space(key)};
  return hash_base58(parts);
}

std::string thread_id(std::string_view account, std::string_view root) {
  const std::array<std::string_view, 3> parts{account, kThreadMarker, core::trim_white_space(root)};
  return hash_base58(parts);
}

std::string message_key(std::string_view account, std::string_view mid, std::uint32_t uid,
                        std::string_view f1, std::string_view f2, std::string_view f3,
                        std::string_view f4) {
  const auto t = core::trim_white_space(mid);
  if (!t.empty() && t != "<unknown>") {
    const std::array<std::string_view, 3> parts{account, kZero, t};
    return hash_base58(parts);
  }
  const auto uid_text = std::to_string(uid);
  const auto n1 = normalize(f1);
  const auto n2 = normalize(f2);
  const auto n3 = normalize(f3);
  const auto n4 = normalize(f4);
  const std::array<std::string_view, 11> parts{account, kWeakMarker, uid_text, kZero, n1, kZero,
                                               n2,      kZero,       n3,       kZero, n4};
  return hash_base58(parts);
}

std::string normalize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  while (!s.empty()) {
    if (const auto n = core::white_space_len_at_front(s)) {
      pending_space = !out.empty();
      s.remove_prefix(n);
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
    }
    const char c = s.front();
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    s.remove_prefix(1);
  }
  return out;
}

std::string sibling_key(std::string_view base, std::optional<std::string_view> a,
                        std::optional<std::string_view> b, std::optional<std::string_view> c) {
  std::string out(core::trim_white_space(base));
  out.append(kSiblingMarker);
  out += normalize(a.value_or(""));
  out.append(kZero);
  out += normalize(b.value_or(""));
  out.append(kZero);
  out += normalize(c.value_or(""));
  return out;
}

std::string substitute_message_id(std::string_view mailbox, std::uint32_t uid) {
  const std::array<std::string_view, 2> parts{"mailbox", mailbox};
  return "<uid-" + std::to_string(uid) + "." + hash_base58(parts) + "@orlin-imap-synthetic>";
}

std::optional<std::string> canon_message_id(std::string_view value) {
  auto t = core::trim_white_space(value);
  if (t.empty()) return std::nullopt;
  if (t.size() > 1 && t.front() == '<' && t.back() == '>') t = t.substr(1, t.size() - 2);
  t = core::trim_white_space(t);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string published_message_id(std::string_view account, std::string_view key) {
  std::string out(kPublishedPrefix);
  out += message_id(account, key);
  return out;
}

}  // namespace orlin::imap::ids
