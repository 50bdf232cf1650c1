/*
 * Binds one fixed JSON answer to an APIResourceList and checks what each field reads as, present,
 * absent or null. Each test parses the text afresh through bind(), so two results share no state
 * and their equality comes from their contents.
 */
#include "core/kube/model/APIResourceList.hpp"
#include "core/json/JsonRecord.hpp"

#include <gtest/gtest.h>

namespace kelpforge::core::kube::model {
namespace {

const char* kAnswer = R"({
  "kind": "APIResourceList", "apiVersion": "v1", "groupVersion": "apps/v1",
  "resources": [
    {"name": "deployments", "singularName": "deployment", "namespaced": true,
     "kind": "Deployment", "verbs": ["create", "get"], "shortNames": ["deploy"]},
    {"name": "deployments/status", "singularName": "", "kind": "Deployment",
     "group": "apps", "version": "v1", "verbs": ["get"], "storageVersionHash": null}
  ]
})";

APIResourceList bind() {
    return json::fromJsonValue<APIResourceList>(json::Json::parse(kAnswer));
}

TEST(APIResourceListTest, BindsTheDiscoveryAnswer) {
    APIResourceList list = bind();
    EXPECT_EQ(list.getKind(), "APIResourceList");
    const auto& items = *list.getResources();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0].isNamespaced());
    // The list's groupVersion of apps/v1 is not handed down: an item without its own group and
    // version reports none.
    EXPECT_FALSE(items[0].getGroup());
    EXPECT_FALSE(items[0].getVersion());
    EXPECT_EQ(*items[0].getVerb(), (std::vector<std::string>{"create", "get"}));
    // This item's text has no namespaced key, and an absent flag reads as false.
    EXPECT_FALSE(items[1].isNamespaced());
    EXPECT_EQ(items[1].getGroup(), "apps");
    EXPECT_EQ(items[1].toString(),
              "APIResourceList.Item(group=apps, kind=Deployment, name=deployments/status, "
              "singularName=, version=v1, namespaced=false, verb=[get])");
}

TEST(APIResourceListTest, EqualAndSameHashWhenBoundFromTheSameText) {
    APIResourceList first = bind();
    APIResourceList second = bind();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.hashCode(), second.hashCode());
    // Works on a copy and puts it back, showing that list equality reaches into a single flag of a
    // single item.
    auto items = *second.getResources();
    items[0].setNamespaced(false);
    second.setResources(items);
    EXPECT_NE(first, second);
    EXPECT_EQ(APIResourceList().toString(),
              "APIResourceList(kind=null, apiVersion=null, resources=null)");
}

} // namespace
} // namespace kelpforge::core::kube::model
