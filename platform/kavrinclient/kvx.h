/*
 * kvx.h - C client of the kavrin database.
 *
 * Every call that returns int returns KVX_SUCCESS (0) on success and KVX_ERROR otherwise;
 * after a failure kvx_get_error gives the error code and message of the connection
 * (statement failures are recorded on the statement's connection). kvx_get_error with a
 * null connection gives the last error of the calling thread, which is how a failed
 * kvx_alloc_conn is read. Positions and column numbers count from 0; texts end with a
 * zero byte. A handle is used by one thread at a time.
 */
#ifndef KAVRIN_KVX_H
#define KAVRIN_KVX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KVX_API __attribute__((visibility("default")))
#else
#define KVX_API
#endif

typedef struct kvx_conn_s* kvx_conn_t;
typedef struct kvx_stmt_s* kvx_stmt_t;

/* Results of the int calls. */
#define KVX_SUCCESS 0
#define KVX_ERROR (-1)

/* Error codes read with kvx_get_error. */
#define KVX_ERR_NONE 0
#define KVX_ERR_INVALID_HANDLE 501    /* null or freed handle */
#define KVX_ERR_INVALID_ARGUMENT 502  /* null pointer, bad length, bad position */
#define KVX_ERR_NO_MEMORY 503         /* an allocation of the client failed */
#define KVX_ERR_UNKNOWN_ATTRIBUTE 504 /* attribute id not known, or read-only */
#define KVX_ERR_ATTRIBUTE_VALUE 505   /* attribute value refused */
#define KVX_ERR_NOT_CONNECTED 506
#define KVX_ERR_ALREADY_CONNECTED 507
#define KVX_ERR_CONNECTION_LOST 508    /* the server went away; only disconnect and free work */
#define KVX_ERR_UNREACHABLE 510        /* no database at that address */
#define KVX_ERR_AUTH 511               /* unknown user or wrong password */
#define KVX_ERR_SSL 512                /* TLS settings cannot be used */
#define KVX_ERR_MULTI_STATEMENT 515    /* the text holds several statements: use kvx_query_multiple */
#define KVX_ERR_SQL 520                /* the text cannot be prepared */
#define KVX_ERR_EXECUTE 521            /* the statement failed while running */
#define KVX_ERR_SEQUENCE 522           /* call out of order (not prepared, no result, no row) */
#define KVX_ERR_COLUMN 523             /* no such column */
#define KVX_ERR_VALUE_DOES_NOT_FIT 524 /* a value does not fit the bound type or buffer */
#define KVX_ERR_BIND 525               /* a parameter cannot be bound or is missing */
#define KVX_ERR_BUSY 526               /* a lock could not be had in time */
#define KVX_ERR_CONSTRAINT 527         /* a constraint refused the change */
#define KVX_ERR_TRANSACTION 530        /* commit or rollback failed; the transaction is rolled back */

/* Connection attributes (kvx_set_conn_attr / kvx_get_conn_attr). Integer values are
 * 32-bit signed with length 4, texts are passed with their byte length. */
#define KVX_ATTR_AUTOCOMMIT 101      /* 1 on (default), 0 off; switching on commits an open transaction */
#define KVX_ATTR_EXIT_COMMIT 103     /* 1: disconnect commits an open transaction; 0 (default): rolls back */
#define KVX_ATTR_SERVEROUTPUT 104    /* 0 or 1 */
#define KVX_ATTR_CHARSET 105         /* text "GBK" or "UTF8" */
#define KVX_ATTR_SSL_CA 109          /* text, 1..256 bytes: a readable file */
#define KVX_ATTR_SSL_CERT 110        /* text, 1..256 bytes: a readable file */
#define KVX_ATTR_SSL_KEY 111         /* text, 1..256 bytes: a readable file */
#define KVX_ATTR_SSL_MODE 112        /* 0 disabled, 1 preferred, 2 required, 3 verify CA, 4 verify full */
#define KVX_ATTR_SSL_CRL 113         /* text, 1..256 bytes: a readable file */
#define KVX_ATTR_SSL_KEYPWD 114      /* text, 1..256 bytes */
#define KVX_ATTR_SSL_CIPHER 115      /* text, 1..256 bytes */
#define KVX_ATTR_CONNECT_TIMEOUT 116 /* seconds, >= 0 */
#define KVX_ATTR_SOCKET_TIMEOUT 117  /* seconds, >= 0; also the lock wait (0: 5 seconds) */
#define KVX_ATTR_LAST_INSERT_ID 128  /* read only: 64-bit signed, buffer length 8 */

/* Statement attributes (kvx_set_stmt_attr / kvx_get_stmt_attr). */
#define KVX_ATTR_PREFETCH_ROWS 201   /* rows, >= 0 */
#define KVX_ATTR_PREFETCH_BUFFER 202 /* bytes, >= 0 */
#define KVX_ATTR_PARAM_COUNT 209     /* read only: number of parameter markers, 32-bit */
/* Read only, 64-bit unsigned, buffer length 8: the version of the prepared statement's column
 * descriptions (kvx_get_column_count, kvx_desc_column_by_id). While it is unchanged the
 * descriptions are the same as when that version was first read, on any statement handle of the
 * connection that prepared the text; preparing a text anew or a schema change that makes the
 * statement prepare again gives a new version (never reused in the process). 0 when the
 * descriptions may depend on the current row (a column without a declared type the client
 * knows): describe such a statement each time. Read after kvx_execute, which prepares again a
 * statement that a schema change made stale. */
#define KVX_ATTR_COLUMNS_VERSION 210

/* Type codes. */
#define KVX_TYPE_INTEGER 1
#define KVX_TYPE_BIGINT 2
#define KVX_TYPE_REAL 3
#define KVX_TYPE_NUMBER 4
#define KVX_TYPE_DECIMAL 5
#define KVX_TYPE_DATE 6
#define KVX_TYPE_TIMESTAMP 7
#define KVX_TYPE_CHAR 8
#define KVX_TYPE_VARCHAR 9
#define KVX_TYPE_VARCHAR2 10
#define KVX_TYPE_BINARY 11
#define KVX_TYPE_VARBINARY 12
#define KVX_TYPE_CLOB 13
#define KVX_TYPE_BLOB 14
#define KVX_TYPE_INTERVAL 15
#define KVX_TYPE_BOOLEAN 17
#define KVX_TYPE_DATETIME 18
#define KVX_TYPE_TIMESTAMP_LTZ 19
#define KVX_TYPE_RAW 23
#define KVX_TYPE_UINT32 25
#define KVX_TYPE_UINT64 26
#define KVX_TYPE_SMALLINT 27
#define KVX_TYPE_USMALLINT 28
#define KVX_TYPE_TINYINT 29
#define KVX_TYPE_UTINYINT 30
#define KVX_TYPE_FLOAT 31
#define KVX_TYPE_TIMESTAMP_TZ 32

/* Parameter direction. */
#define KVX_PARAM_INPUT 1

/* Indicator of a NULL column value. */
#define KVX_NULL_DATA 0xFFFF

/* Large-object locator: bound (16 bytes) in place of a CLOB or BLOB parameter, whose
 * content then comes from kvx_write_clob / kvx_write_blob. */
typedef struct st_kvx_lob {
  uint32_t size;
  uint32_t type;
  uint32_t entry_vmid;
  uint32_t last_vmid;
} st_kvx_lob;

/* Description of a result column. `name` is owned by the client and valid until the
 * statement is prepared again or freed. `size` is the declared size (characters when
 * is_character is 1, else bytes). */
typedef struct st_kvx_column_desc {
  const char* name;
  uint16_t size;
  uint8_t precision;
  int8_t scale;
  uint16_t type;
  uint8_t nullable;
  uint8_t is_character;
} st_kvx_column_desc;

KVX_API int kvx_alloc_conn(kvx_conn_t* conn);
KVX_API int kvx_set_conn_attr(kvx_conn_t conn, int32_t attr, void* value, uint32_t length);
KVX_API int kvx_get_conn_attr(kvx_conn_t conn, int32_t attr, void* buffer, uint32_t buffer_length,
                              uint32_t* value_length);
KVX_API int kvx_connect(kvx_conn_t conn, const char* address, const char* user, const char* password);
KVX_API int kvx_alloc_stmt(kvx_conn_t conn, kvx_stmt_t* stmt);
KVX_API int kvx_set_stmt_attr(kvx_stmt_t stmt, int32_t attr, void* value, uint32_t length);
KVX_API int kvx_get_stmt_attr(kvx_stmt_t stmt, int32_t attr, void* buffer, uint32_t buffer_length,
                              uint32_t* value_length);
KVX_API int kvx_prepare(kvx_stmt_t stmt, const char* sql);
KVX_API int kvx_query(kvx_conn_t conn, const char* sql);
KVX_API int kvx_query_multiple(kvx_conn_t conn, const char* sql);
KVX_API int kvx_bind_by_pos2(kvx_stmt_t stmt, uint32_t position, int32_t type, void* data, int32_t size,
                             uint16_t* lengths, uint32_t direction);
KVX_API void kvx_set_paramset_size(kvx_stmt_t stmt, uint32_t rows);
KVX_API int kvx_write_clob(kvx_stmt_t stmt, uint32_t position, const char* data, uint32_t size,
                           uint32_t* characters);
KVX_API int kvx_write_blob(kvx_stmt_t stmt, uint32_t position, const void* data, uint32_t size);
KVX_API int kvx_execute(kvx_stmt_t stmt);
KVX_API uint32_t kvx_get_affected_rows(kvx_stmt_t stmt);
KVX_API int kvx_get_column_count(kvx_stmt_t stmt, uint32_t* count);
KVX_API int kvx_desc_column_by_id(kvx_stmt_t stmt, uint32_t column, st_kvx_column_desc* desc);
KVX_API int kvx_bind_column(kvx_stmt_t stmt, uint32_t column, uint16_t type, uint16_t buffer_size,
                            void* buffer, uint16_t* indicator);
KVX_API int kvx_fetch(kvx_stmt_t stmt, uint32_t* rows);
KVX_API int kvx_read_clob_by_id(kvx_stmt_t stmt, uint32_t column, uint32_t offset, char* buffer,
                                uint32_t size, uint32_t* characters, uint32_t* bytes, uint32_t* end);
KVX_API int kvx_read_blob_by_id(kvx_stmt_t stmt, uint32_t column, uint32_t offset, void* buffer,
                                uint32_t size, uint32_t* bytes, uint32_t* end);
KVX_API int kvx_commit(kvx_conn_t conn);
KVX_API int kvx_rollback(kvx_conn_t conn);
KVX_API void kvx_get_error(kvx_conn_t conn, int32_t* code, const char** message);
KVX_API void kvx_disconnect(kvx_conn_t conn);
KVX_API void kvx_free_stmt(kvx_stmt_t stmt);
KVX_API void kvx_free_conn(kvx_conn_t conn);

#ifdef __cplusplus
}
#endif

#endif /* KAVRIN_KVX_H */
