// The libm functions the executable calls: the rounding mode, which the standard library's
// long-double parsing (`from_chars`) sets around its conversion. Opened on first use (see
// SharedLibrary), so a run that parses none maps no libm. A function newly called from libm needs
// its line here.
#include "core/lazy/SharedLibrary.hpp"

#include <cfenv>

KELPFORGE_LAZY_FUNCTION(math, int, fegetround, (void), ())
KELPFORGE_LAZY_FUNCTION(math, int, fesetround, (int mode), (mode))
