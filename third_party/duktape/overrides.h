/* Added to the shipped configuration by third_party/duktape/CMakeLists.txt. */

/* The executor asks the program, every few thousand instructions, whether the evaluation has
 * run out of time or was interrupted; a true answer throws a RangeError that no try/catch of the
 * script can keep, since every later instruction throws it again. */
#define DUK_USE_INTERRUPT_COUNTER
#if defined(__cplusplus)
extern "C" int kelpforge_script_should_stop(void *udata);
#else
extern int kelpforge_script_should_stop(void *udata);
#endif
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) kelpforge_script_should_stop((udata))
