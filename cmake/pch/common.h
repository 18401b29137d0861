// Headers that nearly every translation unit of the project parses: the standard library
// parts the model uses, the Asio pieces behind the runtime's coroutines, and fmt. Compiled
// once per library instead of once per file; nothing here may depend on a project macro.
#pragma once

// libstdc++ 12's stable_sort reaches std::get_temporary_buffer, deprecated since C++17, and
// clang reports that inside the library's own header for every sort it instantiates. Later
// releases of the library silence it themselves; clang keys the warning to where the
// header was read, so reading it first here, with the warning off, keeps the project's own
// deprecation warnings whole.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
