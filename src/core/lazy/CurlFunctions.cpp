// The libcurl functions the HTTP transport calls, opened on first use (see SharedLibrary). A
// function newly called from libcurl needs its line here, or the executable links libcurl at
// start-up again (the start-up test says so).
#define CURL_DISABLE_TYPECHECK // the checking macros would hide the functions defined here
#include "core/lazy/SharedLibrary.hpp"

#include <curl/curl.h>

#include <cstdarg>

namespace {

// libcurl reads an option's value by the type its number encodes; it is read here the same way
// and passed on, since a variable argument list cannot be forwarded as it stands.
template <typename Function, typename Handle, typename Option>
auto forwardOption(Function target, Handle handle, Option option, va_list arguments) {
    auto number = static_cast<long>(option);
    if (number < CURLOPTTYPE_OBJECTPOINT) {
        return target(handle, option, va_arg(arguments, long));
    }
    if (number < CURLOPTTYPE_FUNCTIONPOINT || number >= CURLOPTTYPE_BLOB) {
        return target(handle, option, va_arg(arguments, void*));
    }
    if (number < CURLOPTTYPE_OFF_T) {
        return target(handle, option, va_arg(arguments, void (*)()));
    }
    return target(handle, option, va_arg(arguments, curl_off_t));
}

} // namespace

// The last named parameter of these is an enumeration, as libcurl declares them; clang warns
// that va_start after a promotable type is undefined, but the enumerations are int-sized here
// and libcurl's own definitions do the same.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    static const auto target = reinterpret_cast<decltype(&::curl_easy_setopt)>(
        kelpforge::core::lazy::SharedLibrary::curl().symbol("curl_easy_setopt"));
    va_list arguments;
    va_start(arguments, option);
    CURLcode result = forwardOption(target, handle, option, arguments);
    va_end(arguments);
    return result;
}

extern "C" CURLMcode curl_multi_setopt(CURLM* handle, CURLMoption option, ...) {
    static const auto target = reinterpret_cast<decltype(&::curl_multi_setopt)>(
        kelpforge::core::lazy::SharedLibrary::curl().symbol("curl_multi_setopt"));
    va_list arguments;
    va_start(arguments, option);
    CURLMcode result = forwardOption(target, handle, option, arguments);
    va_end(arguments);
    return result;
}

// Every piece of information is returned through a pointer.
extern "C" CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    static const auto target = reinterpret_cast<decltype(&::curl_easy_getinfo)>(
        kelpforge::core::lazy::SharedLibrary::curl().symbol("curl_easy_getinfo"));
    va_list arguments;
    va_start(arguments, info);
    CURLcode result = target(handle, info, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

KELPFORGE_LAZY_FUNCTION(curl, CURLcode, curl_global_init, (long flags), (flags))
KELPFORGE_LAZY_FUNCTION(curl, CURL*, curl_easy_init, (void), ())
KELPFORGE_LAZY_FUNCTION(curl, void, curl_easy_cleanup, (CURL * handle), (handle))
KELPFORGE_LAZY_FUNCTION(curl, const char*, curl_easy_strerror, (CURLcode code), (code))
KELPFORGE_LAZY_FUNCTION(curl, void, curl_free, (void* pointer), (pointer))
KELPFORGE_LAZY_FUNCTION(curl, CURLM*, curl_multi_init, (void), ())
KELPFORGE_LAZY_FUNCTION(curl, CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi))
KELPFORGE_LAZY_FUNCTION(curl, CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* handle),
                        (multi, handle))
KELPFORGE_LAZY_FUNCTION(curl, CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* handle),
                        (multi, handle))
KELPFORGE_LAZY_FUNCTION(curl, CURLMcode, curl_multi_perform, (CURLM * multi, int* running),
                        (multi, running))
KELPFORGE_LAZY_FUNCTION(curl, CURLMsg*, curl_multi_info_read, (CURLM * multi, int* left),
                        (multi, left))
KELPFORGE_LAZY_FUNCTION(curl, CURLMcode, curl_multi_poll,
                        (CURLM * multi, struct curl_waitfd extra[], unsigned int count, int timeout,
                         int* events),
                        (multi, extra, count, timeout, events))
KELPFORGE_LAZY_FUNCTION(curl, CURLMcode, curl_multi_wakeup, (CURLM * multi), (multi))
KELPFORGE_LAZY_FUNCTION(curl, struct curl_slist*, curl_slist_append,
                        (struct curl_slist * list, const char* text), (list, text))
KELPFORGE_LAZY_FUNCTION(curl, void, curl_slist_free_all, (struct curl_slist * list), (list))
KELPFORGE_LAZY_FUNCTION(curl, CURLU*, curl_url, (void), ())
KELPFORGE_LAZY_FUNCTION(curl, void, curl_url_cleanup, (CURLU * url), (url))
KELPFORGE_LAZY_FUNCTION(curl, CURLUcode, curl_url_get,
                        (CURLU * url, CURLUPart part, char** value, unsigned int flags),
                        (url, part, value, flags))
KELPFORGE_LAZY_FUNCTION(curl, CURLUcode, curl_url_set,
                        (CURLU * url, CURLUPart part, const char* value, unsigned int flags),
                        (url, part, value, flags))
