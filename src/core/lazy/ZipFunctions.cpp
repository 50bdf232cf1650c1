// The libzip functions log archiving and the zip bundle reader call, opened on first use (see
// SharedLibrary); libzip brings libcrypto, which a run that archives nothing never loads. A
// function newly called from libzip needs its line here.
#include "core/lazy/SharedLibrary.hpp"

#include <zip.h>

// Each definition looks its libzip function up once and forwards to it, so a null or negative
// result is libzip's own answer; a failed lookup ends the process instead. Ownership passes
// through unchanged: a source that `zip_file_add` accepts belongs to the archive, and
// `zip_source_free` is for one it refused. `zip_close` writes the archive and frees it only on
// success; after a failure `zip_discard` must release it. Argument lists are matched by hand: `id`
// and `number` of `zip_file_extra_field_set` share a type, so exchanging them would compile.
KELPFORGE_LAZY_FUNCTION(zip, zip_t*, zip_open, (const char* path, int flags, int* error),
                        (path, flags, error))
KELPFORGE_LAZY_FUNCTION(zip, int, zip_close, (zip_t * archive), (archive))
KELPFORGE_LAZY_FUNCTION(zip, void, zip_discard, (zip_t * archive), (archive))
KELPFORGE_LAZY_FUNCTION(zip, const char*, zip_strerror, (zip_t * archive), (archive))
KELPFORGE_LAZY_FUNCTION(zip, void, zip_error_init_with_code, (zip_error_t * error, int code),
                        (error, code))
KELPFORGE_LAZY_FUNCTION(zip, void, zip_error_fini, (zip_error_t * error), (error))
KELPFORGE_LAZY_FUNCTION(zip, const char*, zip_error_strerror, (zip_error_t * error), (error))
KELPFORGE_LAZY_FUNCTION(zip, zip_int64_t, zip_file_add,
                        (zip_t * archive, const char* name, zip_source_t* source,
                         zip_flags_t flags),
                        (archive, name, source, flags))
KELPFORGE_LAZY_FUNCTION(zip, int, zip_set_file_compression,
                        (zip_t * archive, zip_uint64_t index, zip_int32_t method,
                         zip_uint32_t level),
                        (archive, index, method, level))
KELPFORGE_LAZY_FUNCTION(zip, zip_source_t*, zip_source_file,
                        (zip_t * archive, const char* path, zip_uint64_t start, zip_int64_t length),
                        (archive, path, start, length))
KELPFORGE_LAZY_FUNCTION(zip, zip_source_t*, zip_source_buffer,
                        (zip_t * archive, const void* data, zip_uint64_t size, int free),
                        (archive, data, size, free))
KELPFORGE_LAZY_FUNCTION(zip, void, zip_source_free, (zip_source_t * source), (source))
KELPFORGE_LAZY_FUNCTION(zip, zip_int64_t, zip_dir_add,
                        (zip_t * archive, const char* name, zip_flags_t flags),
                        (archive, name, flags))
KELPFORGE_LAZY_FUNCTION(zip, int, zip_file_set_external_attributes,
                        (zip_t * archive, zip_uint64_t index, zip_flags_t flags, zip_uint8_t opsys,
                         zip_uint32_t attributes),
                        (archive, index, flags, opsys, attributes))
KELPFORGE_LAZY_FUNCTION(zip, zip_int64_t, zip_name_locate,
                        (zip_t * archive, const char* name, zip_flags_t flags),
                        (archive, name, flags))
KELPFORGE_LAZY_FUNCTION(zip, int, zip_file_extra_field_set,
                        (zip_t * archive, zip_uint64_t index, zip_uint16_t id, zip_uint16_t number,
                         const zip_uint8_t* data, zip_uint16_t length, zip_flags_t flags),
                        (archive, index, id, number, data, length, flags))
KELPFORGE_LAZY_FUNCTION(zip, int, zip_file_set_mtime,
                        (zip_t * archive, zip_uint64_t index, time_t time, zip_flags_t flags),
                        (archive, index, time, flags))
// Reading bundles.
KELPFORGE_LAZY_FUNCTION(zip, zip_int64_t, zip_get_num_entries, (zip_t * archive, zip_flags_t flags),
                        (archive, flags))
KELPFORGE_LAZY_FUNCTION(zip, const char*, zip_get_name,
                        (zip_t * archive, zip_uint64_t index, zip_flags_t flags),
                        (archive, index, flags))
KELPFORGE_LAZY_FUNCTION(zip, zip_file_t*, zip_fopen_index,
                        (zip_t * archive, zip_uint64_t index, zip_flags_t flags),
                        (archive, index, flags))
KELPFORGE_LAZY_FUNCTION(zip, void, zip_stat_init, (zip_stat_t * stat), (stat))
KELPFORGE_LAZY_FUNCTION(zip, int, zip_stat_index,
                        (zip_t * archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* stat),
                        (archive, index, flags, stat))
KELPFORGE_LAZY_FUNCTION(zip, zip_int64_t, zip_fread,
                        (zip_file_t * file, void* buffer, zip_uint64_t length),
                        (file, buffer, length))
KELPFORGE_LAZY_FUNCTION(zip, int, zip_fclose, (zip_file_t * file), (file))
KELPFORGE_LAZY_FUNCTION(zip, zip_error_t*, zip_get_error, (zip_t * archive), (archive))
KELPFORGE_LAZY_FUNCTION(zip, zip_error_t*, zip_file_get_error, (zip_file_t * file), (file))
