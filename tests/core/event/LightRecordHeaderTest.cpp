// A record header declares its operations without the JSON library: this file sees only the
// declarations and still compares, hashes and shows records.
#include "core/event/OnPlaceholder.hpp"

#ifdef INCLUDE_NLOHMANN_JSON_HPP_
#error "a record header includes the whole JSON library"
#endif

#include <gtest/gtest.h>

namespace kelpforge::core::event {
namespace {

TEST(LightRecordHeaderTest, ComparesHashesAndShowsWithoutTheJsonLibrary) {
    OnPlaceholder resolved{"user", std::nullopt, "alice"};
    OnPlaceholder other{"user", "bob", "bob"};
    EXPECT_EQ(resolved, (OnPlaceholder{"user", std::nullopt, "alice"}));
    EXPECT_FALSE(resolved == other);
    EXPECT_EQ(resolved.hashCode(), (OnPlaceholder{"user", std::nullopt, "alice"}).hashCode());
    EXPECT_EQ(resolved.toString(),
              "OnPlaceholder(name=user, defaultValue=null, resolvedValue=alice)");
}

} // namespace
} // namespace kelpforge::core::event
