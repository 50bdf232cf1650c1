#include "e2e/Sweep.hpp"
