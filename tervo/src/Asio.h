/* SPDX-License-Identifier: Apache-2.0 */
// The Boost.Asio headers the transport uses. GCC 12 reports a null
// dereference inside Asio's scheduler (compensating_work_started) that cannot
// happen: the function runs only on a thread inside the scheduler. The
// warning is silenced for these headers alone.
#ifndef TERVO_SRC_ASIO_H
#define TERVO_SRC_ASIO_H

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#endif

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#if TERVO_HAVE_TLS
#include <boost/asio/ssl.hpp>
#endif

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif
