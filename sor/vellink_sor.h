/* The measurement-file reader and the comparison of two measurements, for
 * programs that are not C++ (the Python package): a small C interface over
 * sor/, shipped as its own shared library (libvellink_sor) beside the
 * driver, which never links it.
 *
 * A file is read once into a handle; its reading comes out as JSON text
 * (everything but the points) and its trace as two arrays of doubles, both
 * owned by the handle. A comparison of two handles comes out as JSON text
 * that the caller frees. Nothing here writes to a file or to the console.
 */
#ifndef VELLINK_SOR_C_H
#define VELLINK_SOR_C_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(VELSOR_BUILDING)
#define VELSOR_API __declspec(dllexport)
#else
#define VELSOR_API __declspec(dllimport)
#endif
#else
#define VELSOR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VelSorFile VelSorFile;

/* What VelSorStatus says of a reading. */
#define VELSOR_READ 0        /* the file was read */
#define VELSOR_CANNOT_OPEN 1 /* the host file could not be opened or read */
#define VELSOR_NOT_SOR 2     /* the bytes are not a readable measurement file */

/* Reads the file at path (UTF-8). NULL only when memory runs out; otherwise a
 * handle to close with VelSorClose, whose status tells whether it was read. */
VELSOR_API VelSorFile *VelSorRead(const char *path);
VELSOR_API int32_t VelSorStatus(const VelSorFile *file);
/* The reading as JSON without the points ({"error": ...} when not read);
 * valid until VelSorClose. */
VELSOR_API const char *VelSorJson(const VelSorFile *file);
/* The trace's number of points, and (when km and db are not NULL) its
 * distances in km and levels in dB, valid until VelSorClose. 0: no trace. */
VELSOR_API int64_t VelSorTrace(const VelSorFile *file, const double **km, const double **db);
VELSOR_API void VelSorClose(VelSorFile *file);

/* Compares current with reference; thresholds below 0 take the defaults
 * (tolerance in km, the others in dB). The comparison as JSON, the deviation
 * along the fibre included; free it with VelSorFree. NULL when either
 * handle is NULL or unread. */
VELSOR_API char *VelSorCompare(const VelSorFile *reference, const VelSorFile *current,
                               double toleranceKm, double lossThresholdDb,
                               double reflectanceThresholdDb, double deviationThresholdDb);
VELSOR_API void VelSorFree(char *text);

#ifdef __cplusplus
}
#endif

#endif
