#pragma once

#include "core/descriptor/Manifest.hpp"
#include "core/json/Record.hpp"

namespace kelpforge::core::event {

// Fired after each manifest is read, on the reading thread; a referenced manifest's before that
// of the manifest naming it.
struct OnManifestRead {
    descriptor::Manifest manifest;

    KELPFORGE_RECORD(OnManifestRead)
};

} // namespace kelpforge::core::event
