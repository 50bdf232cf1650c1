#pragma once

#include "Answer.hpp"

namespace kelpforge::testsupport::apiserver {

// Strategic merge patch as the API server applies it to built-in kinds: a merge patch in which
// lists of objects merge by their key ("name" for containers, env, volumes; "containerPort" or
// "port" for ports; "mountPath" for volume mounts) and the directives "$patch",
// "$setElementOrder/…", "$deleteFromPrimitiveList/…" and "$retainKeys" are honoured.
Json strategicMerge(const Json& original, const Json& patch);

} // namespace kelpforge::testsupport::apiserver
