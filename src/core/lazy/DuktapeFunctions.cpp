// The duktape functions the placeholder scripts call, opened on first use (see SharedLibrary):
// a run that evaluates no script never loads the engine. A function newly called from duktape
// needs its line here (variadic ones cannot be forwarded: use another).
#include "core/lazy/SharedLibrary.hpp"

#include <duktape.h>

// Each line here defines a function with the name and signature duktape.h declares, so callers use
// the header as usual and link to these definitions. A call fetches the engine's address into that
// function's own static on first use, then passes its arguments on unchanged and returns the
// engine's result. What needs a line is the function a header macro expands to, hence
// `duk_eval_raw` where a script may write `duk_eval_string`. The compiler checks the signature,
// not the order of the forwarded arguments: swapping `arguments` and `results` of `duk_safe_call`,
// both `duk_idx_t`, would still compile.
KELPFORGE_LAZY_FUNCTION(duktape, duk_context*, duk_create_heap,
                        (duk_alloc_function alloc, duk_realloc_function reallocate,
                         duk_free_function release, void* udata, duk_fatal_function fatal),
                        (alloc, reallocate, release, udata, fatal))
KELPFORGE_LAZY_FUNCTION(duktape, void, duk_destroy_heap, (duk_context * context), (context))
KELPFORGE_LAZY_FUNCTION(duktape, void, duk_get_memory_functions,
                        (duk_context * context, duk_memory_functions* functions),
                        (context, functions))
KELPFORGE_LAZY_FUNCTION(duktape, duk_int_t, duk_safe_call,
                        (duk_context * context, duk_safe_call_function function, void* udata,
                         duk_idx_t arguments, duk_idx_t results),
                        (context, function, udata, arguments, results))
KELPFORGE_LAZY_FUNCTION(duktape, duk_int_t, duk_eval_raw,
                        (duk_context * context, const char* source, duk_size_t length,
                         duk_uint_t flags),
                        (context, source, length, flags))
KELPFORGE_LAZY_FUNCTION(duktape, void, duk_dup, (duk_context * context, duk_idx_t index),
                        (context, index))
KELPFORGE_LAZY_FUNCTION(duktape, void, duk_pop, (duk_context * context), (context))
KELPFORGE_LAZY_FUNCTION(duktape, duk_bool_t, duk_get_boolean,
                        (duk_context * context, duk_idx_t index), (context, index))
KELPFORGE_LAZY_FUNCTION(duktape, duk_bool_t, duk_is_function,
                        (duk_context * context, duk_idx_t index), (context, index))
KELPFORGE_LAZY_FUNCTION(duktape, duk_bool_t, duk_is_null, (duk_context * context, duk_idx_t index),
                        (context, index))
KELPFORGE_LAZY_FUNCTION(duktape, duk_bool_t, duk_is_object,
                        (duk_context * context, duk_idx_t index), (context, index))
KELPFORGE_LAZY_FUNCTION(duktape, duk_bool_t, duk_is_string,
                        (duk_context * context, duk_idx_t index), (context, index))
KELPFORGE_LAZY_FUNCTION(duktape, duk_bool_t, duk_is_undefined,
                        (duk_context * context, duk_idx_t index), (context, index))
KELPFORGE_LAZY_FUNCTION(duktape, duk_int_t, duk_get_current_magic, (duk_context * context),
                        (context))
KELPFORGE_LAZY_FUNCTION(duktape, void, duk_set_magic,
                        (duk_context * context, duk_idx_t index, duk_int_t magic),
                        (context, index, magic))
KELPFORGE_LAZY_FUNCTION(duktape, const char*, duk_get_lstring,
                        (duk_context * context, duk_idx_t index, duk_size_t* length),
                        (context, index, length))
KELPFORGE_LAZY_FUNCTION(duktape, const char*, duk_safe_to_lstring,
                        (duk_context * context, duk_idx_t index, duk_size_t* length),
                        (context, index, length))
KELPFORGE_LAZY_FUNCTION(duktape, const char*, duk_json_encode,
                        (duk_context * context, duk_idx_t index), (context, index))
KELPFORGE_LAZY_FUNCTION(duktape, const char*, duk_require_string,
                        (duk_context * context, duk_idx_t index), (context, index))
KELPFORGE_LAZY_FUNCTION(duktape, const char*, duk_to_string,
                        (duk_context * context, duk_idx_t index), (context, index))
KELPFORGE_LAZY_FUNCTION(duktape, duk_bool_t, duk_get_prop_string,
                        (duk_context * context, duk_idx_t object, const char* key),
                        (context, object, key))
KELPFORGE_LAZY_FUNCTION(duktape, duk_bool_t, duk_put_prop_string,
                        (duk_context * context, duk_idx_t object, const char* key),
                        (context, object, key))
KELPFORGE_LAZY_FUNCTION(duktape, duk_bool_t, duk_get_global_string,
                        (duk_context * context, const char* key), (context, key))
KELPFORGE_LAZY_FUNCTION(duktape, duk_bool_t, duk_put_global_string,
                        (duk_context * context, const char* key), (context, key))
KELPFORGE_LAZY_FUNCTION(duktape, duk_bool_t, duk_put_prop_index,
                        (duk_context * context, duk_idx_t object, duk_uarridx_t index),
                        (context, object, index))
KELPFORGE_LAZY_FUNCTION(duktape, duk_bool_t, duk_strict_equals,
                        (duk_context * context, duk_idx_t first, duk_idx_t second),
                        (context, first, second))
KELPFORGE_LAZY_FUNCTION(duktape, duk_idx_t, duk_push_array, (duk_context * context), (context))
KELPFORGE_LAZY_FUNCTION(duktape, duk_idx_t, duk_push_object, (duk_context * context), (context))
KELPFORGE_LAZY_FUNCTION(duktape, void, duk_push_global_stash, (duk_context * context), (context))
KELPFORGE_LAZY_FUNCTION(duktape, void, duk_push_boolean, (duk_context * context, duk_bool_t value),
                        (context, value))
KELPFORGE_LAZY_FUNCTION(duktape, const char*, duk_push_lstring,
                        (duk_context * context, const char* text, duk_size_t length),
                        (context, text, length))
KELPFORGE_LAZY_FUNCTION(duktape, duk_idx_t, duk_push_c_function,
                        (duk_context * context, duk_c_function function, duk_idx_t arguments),
                        (context, function, arguments))
KELPFORGE_LAZY_FUNCTION(duktape, void, duk_new, (duk_context * context, duk_idx_t arguments),
                        (context, arguments))

// It unwinds with longjmp and never returns.
extern "C" void duk_throw_raw(duk_context* context) {
    // Written out by hand because the macro's body ends in `return target(...)`, and this function
    // must have no path back to its caller. The lookup finishes, and the static counts as
    // initialised, before the engine is entered. That order matters: a longjmp out of the
    // initialiser itself would leave the static's guard held, and the next throw would wait on it
    // or fail. Keep the lookup and the call as two separate statements.
    static const auto target = reinterpret_cast<decltype(&::duk_throw_raw)>(
        ::kelpforge::core::lazy::SharedLibrary::duktape().symbol("duk_throw_raw"));
    // Control leaves here for the engine's nearest protected call, such as `duk_safe_call`, with
    // the value on top of the stack as the error. The jump skips destructors, so this frame holds
    // nothing but a plain pointer. Do not add a string, lock or other object with a destructor to
    // this function; the same rule binds the C++ frames between a script callback and the
    // protected call that catches the error.
    target(context);
    // Tells the compiler that control cannot get past the call, which agrees with the header's
    // declaration of a function that does not return. It is a promise and not a check: no code is
    // guaranteed to run here, and if `target` did come back the behaviour would be undefined. So
    // whatever is put behind this name must also leave by a jump or by ending the process.
    __builtin_unreachable();
}
