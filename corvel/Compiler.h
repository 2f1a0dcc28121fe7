/* SPDX-License-Identifier: Apache-2.0 */
// Compiler attributes of the SDK, the transport and the player, in one place,
// so that portable headers and sources name what they need and never spell a
// compiler's own syntax.
//
//   CORVEL_EXPORT             makes a function an entry of its shared library
//                             (a version script or .def file still decides
//                             the final export list)
//   CORVEL_PRINTF(fmt, args)  checks the arguments of a printf-like function:
//                             fmt is the position of the format (counting
//                             'this' as 1 in a member function), args that
//                             of the first variadic argument, or 0 for a
//                             va_list
#ifndef CORVEL_COMPILER_H
#define CORVEL_COMPILER_H

#include <stdio.h>  // MinGW's __MINGW_PRINTF_FORMAT

#if defined(_WIN32)
#  define CORVEL_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#  define CORVEL_EXPORT __attribute__((visibility("default")))
#else
#  define CORVEL_EXPORT
#endif

#if defined(__MINGW_PRINTF_FORMAT)
#  define CORVEL_PRINTF(fmt, args) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, args)))
#elif defined(__GNUC__)
#  define CORVEL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#  define CORVEL_PRINTF(fmt, args)
#endif

#endif
