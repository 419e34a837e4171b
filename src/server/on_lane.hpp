// Running a desktop step on the desktop lane from a connection's handler.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/session.hpp"

namespace kestrin::server {

// Runs a desktop step on the desktop lane and waits for it; a step that throws counts as failed.
template <class F>
boost::asio::awaitable<bool> on_lane(Session& s, F step) {
  // A named job, not a temporary in the co_await expression: GCC 12 destroys such temporaries
  // twice.
  auto job = [&step]() -> boost::asio::awaitable<bool> { co_return step(); };
  try {
    co_return co_await boost::asio::co_spawn(s.services->injection_lane, std::move(job), boost::asio::use_awaitable);
  } catch (...) {
    co_return false;
  }
}


}  // namespace kestrin::server
