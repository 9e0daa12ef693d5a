/* taskdrop: writes one task file per call into a folder named by the host.
 *
 * int32_t SaveFile(Field1, Field2, Field3, Field4, Field5, Field6, Field7,
 *                  Field8, Folder, Field9);
 *
 * Returns 0 when the file was written, 1 when its name was already taken,
 * 2 when a step failed. Texts are zero-terminated 8-bit strings in the
 * system's ANSI code page; a null pointer counts as an empty text. */
#ifndef TASKDROP_H
#define TASKDROP_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(TASKDROP_BUILDING)
/* The module-definition file exports the plain name at ordinal 1. */
#define TASKDROP_API
#else
#define TASKDROP_API __declspec(dllimport)
#endif
#if defined(_M_IX86) || defined(__i386__)
#define TASKDROP_CALL __stdcall
#else
#define TASKDROP_CALL
#endif
#else
#if defined(TASKDROP_BUILDING)
#define TASKDROP_API __attribute__((visibility("default")))
#else
#define TASKDROP_API
#endif
#define TASKDROP_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of SaveFile. */
enum {
    TASKDROP_WRITTEN = 0,    /* file created, line written, closed, paused */
    TASKDROP_NAME_TAKEN = 1, /* a non-directory entry already had the name */
    TASKDROP_FAILED = 2      /* a step failed; nothing or part was written */
};

/* Pointer type for hosts that bind SaveFile at run time. */
typedef int32_t(TASKDROP_CALL *SaveFileFn)(int32_t Field1, const char *Field2,
                                           const char *Field3, double Field4,
                                           double Field5, double Field6, double Field7,
                                           int32_t Field8, const char *Folder,
                                           const char *Field9);

TASKDROP_API int32_t TASKDROP_CALL SaveFile(int32_t Field1, const char *Field2,
                                            const char *Field3, double Field4,
                                            double Field5, double Field6, double Field7,
                                            int32_t Field8, const char *Folder,
                                            const char *Field9);

#ifdef __cplusplus
}
#endif

#endif /* TASKDROP_H */
