/*
 * libupd - export macro.
 *
 * The library is built with hidden visibility; every name of the public
 * interface carries UPD_EXPORT, and a linker version script keeps anything
 * else (template instantiations of the C++ runtime, helpers) out of the
 * dynamic symbol table.  Hosts define nothing: the macros serve both the
 * library's own build and every host, in C and in C++.
 */
#ifndef UPD_EXPORT_H
#define UPD_EXPORT_H

#if defined(UPD_BUILDING_LIBRARY) || defined(__GNUC__)
#define UPD_EXPORT __attribute__((visibility("default")))
#else
#define UPD_EXPORT
#endif

/* Wrap the C interface so that C++ hosts link it by its plain names. */
#ifdef __cplusplus
#define UPD_EXTERN_C_BEGIN extern "C" {
#define UPD_EXTERN_C_END }
#else
#define UPD_EXTERN_C_BEGIN
#define UPD_EXTERN_C_END
#endif

#endif
