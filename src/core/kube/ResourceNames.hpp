#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelpforge::core::kube {

// Text rules of the resource client: resource keys, blank texts, the UTF-16 order in which
// members and discovered resources are sorted, and what may go into one URL path segment.
struct ResourceNames {
    // The kind lower-cased (ASCII letters only, whatever the process locale) followed by "s":
    // Deployment gives deployments, Ingress gives ingresss.
    static std::string resourceKey(std::string_view kind);
    // Ascending order of the texts' UTF-16 code units (UTF-8 byte order differs for characters
    // past U+FFFF); bytes that are not UTF-8 count as U+FFFD.
    static bool utf16Less(std::string_view a, std::string_view b);
    // Why the text may not be one URL path segment, or nothing when it may: empty, "." or
    // "..", or holding "/", "?", "#", "%", a blank or a control character would change which
    // URL is called.
    static std::optional<std::string> unsafeSegment(std::string_view text);
};

} // namespace kelpforge::core::kube
