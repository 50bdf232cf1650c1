// The libm functions the executable calls: the rounding mode, which the standard library's
// long-double parsing (`from_chars`) sets around its conversion, and the functions of the script
// engine's Math object and number conversions. Opened on first use (see SharedLibrary), so a run
// that parses none and evaluates no script maps no libm. A function newly called from libm needs
// its line here.
#include "core/lazy/SharedLibrary.hpp"

#include <cfenv>

KELPFORGE_LAZY_FUNCTION(math, int, fegetround, (void), ())
KELPFORGE_LAZY_FUNCTION(math, int, fesetround, (int mode), (mode))

// Declared here rather than taken from <cmath>, whose overloads of each name leave the macro's
// signature ambiguous. The arguments are a parameter and an argument list, never parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KELPFORGE_LAZY_MATH(name, parameters, arguments)                                           \
    extern "C" double name parameters {                                                            \
        using Function = double(*) parameters;                                                     \
        static const auto target = reinterpret_cast<Function>(                                     \
            ::kelpforge::core::lazy::SharedLibrary::math().symbol(#name));                         \
        return target arguments;                                                                   \
    }

KELPFORGE_LAZY_MATH(acos, (double x), (x))
KELPFORGE_LAZY_MATH(asin, (double x), (x))
KELPFORGE_LAZY_MATH(atan, (double x), (x))
KELPFORGE_LAZY_MATH(atan2, (double y, double x), (y, x))
KELPFORGE_LAZY_MATH(cbrt, (double x), (x))
KELPFORGE_LAZY_MATH(cos, (double x), (x))
KELPFORGE_LAZY_MATH(exp, (double x), (x))
KELPFORGE_LAZY_MATH(fmod, (double x, double y), (x, y))
KELPFORGE_LAZY_MATH(log, (double x), (x))
KELPFORGE_LAZY_MATH(log10, (double x), (x))
KELPFORGE_LAZY_MATH(log2, (double x), (x))
KELPFORGE_LAZY_MATH(pow, (double x, double y), (x, y))
KELPFORGE_LAZY_MATH(sin, (double x), (x))
KELPFORGE_LAZY_MATH(sqrt, (double x), (x))
KELPFORGE_LAZY_MATH(tan, (double x), (x))
// NOLINTEND(bugprone-macro-parentheses)
