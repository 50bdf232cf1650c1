// ThreadSanitizer's view of the test programs. An exception carried by a future is freed when
// the last std::exception_ptr to it goes, often on another thread than the one that read it;
// libstdc++ counts those references with atomics built without ThreadSanitizer, so the order
// they give is invisible to it and the free looks like a race with the earlier read.
extern "C" const char* __tsan_default_suppressions() {
    return "race:std::__exception_ptr::__dest_thunk\n";
}
