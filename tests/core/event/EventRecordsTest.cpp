/*
 * Checks that event records behave as plain values: equality covers their fields, equal records
 * hash alike, and the text form lists the fields in order with null for an absent one.
 */
#include "core/event/OnLoadArchive.hpp"
#include "core/event/OnPlaceholder.hpp"
#include "core/event/OnPrepareDescriptor.hpp"
#include "core/json/JsonRecord.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::event {
namespace {

TEST(EventRecordsTest, PlaceholderEventIsAValueWithTheConventionalHashAndText) {
    // The hash starts at 1 and folds in one field at a time: 59 + 97 = 156, then 156 * 59 + 43 =
    // 9247 with 43 standing for the absent default, then 9247 * 59 + 49 = 545622.
    OnPlaceholder event{"a", std::nullopt, "1"};
    EXPECT_EQ(event, (OnPlaceholder{"a", std::nullopt, "1"}));
    EXPECT_NE(event, (OnPlaceholder{"a", "", "1"}));
    // ((1 * 59 + 97) * 59 + 43) * 59 + 49
    EXPECT_EQ(545622, event.hashCode());
    EXPECT_EQ("OnPlaceholder(name=a, defaultValue=null, resolvedValue=1)", event.toString());
}

TEST(EventRecordsTest, DescriptorAndArchiveEventsCompareAllTheirFields) {
    OnPrepareDescriptor descriptor{"alv", "d.yaml", "kind: X", {{"k", "v"}}};
    EXPECT_EQ(descriptor, (OnPrepareDescriptor{"alv", "d.yaml", "kind: X", {{"k", "v"}}}));
    // Only a value inside the placeholders map differs, so the comparison must reach the map's
    // contents.
    EXPECT_NE(descriptor, (OnPrepareDescriptor{"alv", "d.yaml", "kind: X", {{"k", "w"}}}));
    EXPECT_EQ(descriptor.hashCode(),
              (OnPrepareDescriptor{"alv", "d.yaml", "kind: X", {{"k", "v"}}}).hashCode());
    EXPECT_EQ("OnPrepareDescriptor(alveolus=alv, descriptor=d.yaml, content=kind: X, "
              "placeholders={k=v})",
              descriptor.toString());

    OnLoadArchive archive{"g:a:1", std::nullopt};
    EXPECT_EQ(archive, (OnLoadArchive{"g:a:1", std::nullopt}));
    EXPECT_EQ("OnLoadArchive(coordinates=g:a:1, loader=null)", archive.toString());
}

} // namespace
} // namespace kelpforge::core::event
