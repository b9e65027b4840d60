// Propagation of failures held in std::expected, in one line, so the happy path reads
// straight down. Header-only and free of any other part of the tree: every library may
// include it.
//
//   std::expected<Order, Error> load(...) {
//     auto text = TRY(read_file(path));        // the value, or return the error
//     TRY(check(text));                        // std::expected<void, E> works too
//     return parse(text);
//   }
//
//   Task<std::expected<void, Error>> session(...) {
//     CO_TRY_ASSIGN(auto rows, co_await fetch(request));   // declares `rows`, or co_returns the error
//     CO_TRY(co_await send(rows));                         // only the failure matters
//     co_return {};
//   }
//
// The error is handed on as std::unexpected(error), so it converts to the caller's error
// type wherever that type can be built from it.
//
// Coroutines have their own forms: g++ 12 cannot compile `co_return` (nor `co_await`)
// inside the statement expression that TRY is (internal compiler error), so CO_TRY and
// CO_TRY_ASSIGN are statements. Build the awaitable in a named local when it takes an
// aggregate argument (the g++ 12 double-destruction trap applies inside them too).
#pragma once

#include <expected>
#include <utility>

#define KESTROVA_TRY_CAT2(a, b) a##b
#define KESTROVA_TRY_CAT(a, b) KESTROVA_TRY_CAT2(a, b)

// An expression: the value of the std::expected `expr`, or `return` of its error.
// (A GNU statement expression, which g++ and clang both compile; `__extension__` keeps
// -Wpedantic quiet about it.)
#define TRY(...)                                                             \
  __extension__({                                                            \
    auto&& kestrova_try_result_ = (__VA_ARGS__);                             \
    if (!kestrova_try_result_) {                                             \
      return std::unexpected(std::move(kestrova_try_result_).error());       \
    }                                                                        \
    std::move(kestrova_try_result_).value();                                 \
  })

// A statement for coroutines: `co_return` of the error of `expr`; its value is dropped.
#define CO_TRY(...)                                                          \
  do {                                                                       \
    auto&& kestrova_try_result_ = (__VA_ARGS__);                             \
    if (!kestrova_try_result_) {                                             \
      co_return std::unexpected(std::move(kestrova_try_result_).error());    \
    }                                                                        \
  } while (false)

// A statement for coroutines: `lhs = value of expr` (a declaration such as `auto rows`
// or an existing variable), or `co_return` of its error.
#define CO_TRY_ASSIGN(lhs, ...) \
  KESTROVA_CO_TRY_ASSIGN_(KESTROVA_TRY_CAT(kestrova_try_result_, __COUNTER__), lhs, __VA_ARGS__)
#define KESTROVA_CO_TRY_ASSIGN_(result, lhs, ...)          \
  auto&& result = (__VA_ARGS__);                           \
  if (!result) {                                           \
    co_return std::unexpected(std::move(result).error());  \
  }                                                        \
  lhs = std::move(result).value()
