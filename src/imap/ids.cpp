#include "imap/ids.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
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

// Fetched once a process, not looked up again by every initialisation as EVP_sha256() has
// OpenSSL 3 do: loading a stored index names each of its messages (a digest and a base58
// each), tens of thousands in a row.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!fetched) std::abort();
    return fetched;
  }();
  return md;
}

std::array<unsigned char, 32> sha256(std::span<const std::string_view> parts) {
  std::array<unsigned char, 32> out{};
  // One context a thread, reset by each initialisation, not one allocated per digest.
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  // SHA-256 over memory cannot fail short of allocation failure; an identifier has no
  // error path, so a failure there is a broken process, not a bad input.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1) std::abort();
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
  const auto rest = bytes.subspan(zeros);
  // The number in 32-bit limbs, most significant first, divided by 58^5 a pass (five digits
  // a pass, where one byte-wise pass gave a digit per step of each limb).
  constexpr std::uint64_t kChunk = 58ULL * 58 * 58 * 58 * 58;
  std::vector<std::uint32_t> limbs((rest.size() + 3) / 4, 0);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::size_t from_end = rest.size() - 1 - i;
    limbs[limbs.size() - 1 - from_end / 4] |= static_cast<std::uint32_t>(rest[i])
                                               << (8 * (from_end % 4));
  }
  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<unsigned char> digits;
  digits.reserve(rest.size() * 138 / 100 + 5);
  std::size_t top = 0;  // the first limb not zero
  while (top < limbs.size() && limbs[top] == 0) ++top;
  while (top < limbs.size()) {
    std::uint64_t rem = 0;
    for (std::size_t i = top; i < limbs.size(); ++i) {
      const std::uint64_t cur = (rem << 32) | limbs[i];
      limbs[i] = static_cast<std::uint32_t>(cur / kChunk);
      rem = cur % kChunk;
    }
    for (int d = 0; d < 5; ++d) {
      digits.push_back(static_cast<unsigned char>(rem % 58));
      rem /= 58;
    }
    while (top < limbs.size() && limbs[top] == 0) ++top;
  }
  // Each pass writes five digits, so the last can leave zeros above the top digit.
  while (!digits.empty() && digits.back() == 0) digits.pop_back();
  std::string out;
  out.reserve(zeros + digits.size());
  out.append(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::optional<std::array<unsigned char, 32>> digest_of_base58(std::string_view text) {
  std::array<unsigned char, 32> out{};
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  if (zeros > out.size()) return std::nullopt;
  // The number after the leading ones, big-endian in `out`; `used` bytes of it so far.
  std::size_t used = 0;
  for (const char c : text.substr(zeros)) {
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    unsigned carry = static_cast<unsigned>(at);
    std::size_t i = 0;
    for (; i < used || carry != 0; ++i) {
      if (i == out.size()) return std::nullopt;
      auto& byte = out[out.size() - 1 - i];
      carry += (i < used ? byte : 0u) * 58u;
      byte = static_cast<unsigned char>(carry & 0xff);
      carry >>= 8;
    }
    used = std::max(used, i);
  }
  // base58 writes one "1" per leading zero byte and none for the number's own.
  if (zeros + used != out.size()) return std::nullopt;
  return out;
}

std::string hash_base58(std::span<const std::string_view> parts) {
  const auto digest = sha256(parts);
  return base58(digest);
}

std::array<unsigned char, 32> message_digest(std::string_view account, std::string_view key) {
  const std::array<std::string_view, 3> parts{account, kZero, core::trim_white_space(key)};
  return sha256(parts);
}

std::string message_id(std::string_view account, std::string_view key) {
  return base58(message_digest(account, key));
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
