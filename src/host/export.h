/* The mark of the library's exported names.  Everything else is compiled
 * with hidden visibility, so only what carries QB_EXPORT is seen by the
 * host.  Plain C, for the public headers. */
#ifndef QUIBRA_EXPORT_H
#define QUIBRA_EXPORT_H

#if defined(_WIN32)
#define QB_EXPORT __declspec(dllexport)
#else
#define QB_EXPORT __attribute__((visibility("default")))
#endif

#endif
