#pragma once
// Errors are values: every fallible operation returns Result<T, E>.
//
// TRY(expr) evaluates a Result, returns its error from the enclosing function when it
// failed, and otherwise yields the value (void for Result<void, E>). It relies on the
// GNU statement-expression extension, which clang supports.
//
// Coroutines cannot return from inside a statement expression, so they await into a
// local first and use CO_TRY(decl, local_result) / CO_TRY_VOID(local_result).

#include <expected>
#include <type_traits>
#include <utility>

namespace orlin {

template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  using value_type = T;
  using error_type = E;

  Result(const std::expected<T, E>& e) : std::expected<T, E>(e) {}
  Result(std::expected<T, E>&& e) : std::expected<T, E>(std::move(e)) {}
};

template <class E>
[[nodiscard]] std::unexpected<std::decay_t<E>> fail(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

namespace detail {
template <class R>
decltype(auto) take_value(R&& r) {
  if constexpr (std::is_void_v<typename std::decay_t<R>::value_type>) {
    return;
  } else {
    return std::move(*r);
  }
}
}  // namespace detail

}  // namespace orlin

#define ORLIN_CONCAT_INNER(a, b) a##b
#define ORLIN_CONCAT(a, b) ORLIN_CONCAT_INNER(a, b)

#define TRY(expr)                                                      \
  ({                                                                   \
    auto&& orlin_try_result_ = (expr);                                 \
    if (!orlin_try_result_)                                            \
      return std::unexpected(std::move(orlin_try_result_).error());    \
    ::orlin::detail::take_value(std::move(orlin_try_result_));         \
  })

#define ORLIN_CO_TRY_IMPL(tmp, decl, expr)                 \
  auto&& tmp = (expr);                                     \
  if (!tmp) co_return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)

#define CO_TRY(decl, expr) ORLIN_CO_TRY_IMPL(ORLIN_CONCAT(orlin_co_try_, __LINE__), decl, expr)

#define CO_TRY_VOID(expr)                                                \
  do {                                                                   \
    auto&& orlin_co_try_v_ = (expr);                                     \
    if (!orlin_co_try_v_) co_return std::unexpected(std::move(orlin_co_try_v_).error()); \
  } while (0)
