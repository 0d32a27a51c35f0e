/*
 * kvx_test.h - test hooks of the kavrin client stand-in (not part of the client API).
 *
 * Failure injection: after `skip` more successful calls of the named API, its next `count`
 * calls fail with `code` and the message "injected failure of <api>". The same can be set
 * for a whole process with the environment variable KAVRIN_INJECT, read when the library
 * loads: a comma-separated list of api:skip:count:code.
 */
#ifndef KAVRIN_KVX_TEST_H
#define KAVRIN_KVX_TEST_H

#include "platform/kavrinclient/kvx.h"

#ifdef __cplusplus
extern "C" {
#endif

KVX_API int kvx_test_inject_failure(const char* api, uint32_t skip, uint32_t count, int32_t code);
KVX_API void kvx_test_clear_failures(void);

/* Handles alive now, and the most connection handles alive at once since the last reset. */
KVX_API void kvx_test_handle_counts(int64_t* connections, int64_t* statements, int64_t* peak_connections);
KVX_API void kvx_test_reset_peak(void);

/* Statements that callers started since the library loaded: each kvx_execute that runs its
 * statement and each statement that kvx_query or kvx_query_multiple runs (the client's own
 * catalogue statements at logon are not counted). */
KVX_API int64_t kvx_test_statements_run(void);

/* A client without statement attribute 210 (KVX_ATTR_COLUMNS_VERSION): with `known` 0 every
 * read of it fails as an unknown attribute (504), as a client that does not have it would; the
 * environment variable KAVRIN_WITHOUT_COLUMNS_VERSION=1 sets the same when the library loads.
 * The asks: how many reads of attribute 210 callers made since the library loaded. */
KVX_API void kvx_test_set_columns_version(int known);
KVX_API int64_t kvx_test_columns_version_asks(void);

/* Makes the connection behave as if its server had gone: every later call on it or its
 * statements fails with KVX_ERR_CONNECTION_LOST (disconnect and free still work). */
KVX_API int kvx_test_break_connection(kvx_conn_t conn);

/* The last parameter record bound at `position` (type code, size, rows of the batch), for
 * checks of what a caller handed to the client. */
KVX_API int kvx_test_bound_param(kvx_stmt_t stmt, uint32_t position, int32_t* type, int32_t* size,
                                 uint32_t* rows);

#ifdef __cplusplus
}
#endif

#endif /* KAVRIN_KVX_TEST_H */
