/* The mark of the library's exported names.  Everything else is compiled
 * with hidden visibility (or, on Windows, is simply not exported from the
 * DLL), so only what carries QB_EXPORT is seen by the host.  Plain C, for
 * the public headers. */
#ifndef QUIBRA_EXPORT_H
#define QUIBRA_EXPORT_H

#if defined(_WIN32)
#define QB_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define QB_EXPORT __attribute__((visibility("default")))
#else
#define QB_EXPORT
#endif

/* The printf-like functions of the library, checked by the compiler.  The
 * Windows builds print through a C99 printf (MinGW's own with
 * __USE_MINGW_ANSI_STDIO, or the universal C runtime), whose conversions,
 * %zu among them, are those of gnu_printf rather than of the old
 * Microsoft runtime that MinGW's compiler assumes for plain printf. */
#if defined(__MINGW32__)
#define QB_PRINTF_FORMAT(fmt, first) __attribute__((format(gnu_printf, fmt, first)))
#elif defined(__GNUC__)
#define QB_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define QB_PRINTF_FORMAT(fmt, first)
#endif

#endif
