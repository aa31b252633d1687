// Included ahead of every source file (see CMakeLists.txt).
//
// Asio's reactor on Linux keeps its timers in a timer descriptor: arming the
// earliest one is a timerfd_settime call, and a timer that is cancelled stays
// armed in the kernel and still wakes the loop when it would have expired.
// Without the descriptor, the reactor computes each epoll_wait's time-out
// from the timers it holds, the way it does on kernels without timerfd: a
// cancelled timer costs nothing and leaves no wake-up behind. That is what
// lets the HTTP client drop its deadline whenever it goes idle, so that an
// idle service is woken by nothing but its inputs. Asio 1.81 has no switch
// for it; its configuration header is read here once (it is guarded) and
// the feature withdrawn before any other part of Asio sees it.
#pragma once

#include <boost/asio/detail/config.hpp>

#undef BOOST_ASIO_HAS_TIMERFD
