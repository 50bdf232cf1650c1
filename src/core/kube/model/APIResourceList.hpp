/*
 * Holds a discovery answer as plain data: a list with its kind and API version, and the resources
 * in it. Texts and lists are optional, so a value that was never set stays distinct from an empty
 * one. The record macros tie both classes to the jsonFields() tables that name their JSON members.
 */
#pragma once

#include "core/json/Record.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kelpforge::core::kube::model {

// The API server's discovery answer for one group version: which resources it offers.
class APIResourceList {
public:
    using Text = std::optional<std::string>;

    // One resource of the group version.
    class Item {
    public:
        // The getters return references into the object, which a later set call changes and which
        // end with the object.
        const Text& getGroup() const { return group_; }
        void setGroup(Text value) { group_ = std::move(value); }
        const Text& getKind() const { return kind_; }
        void setKind(Text value) { kind_ = std::move(value); }
        const Text& getName() const { return name_; }
        void setName(Text value) { name_ = std::move(value); }
        const Text& getSingularName() const { return singularName_; }
        void setSingularName(Text value) { singularName_ = std::move(value); }
        const Text& getVersion() const { return version_; }
        void setVersion(Text value) { version_ = std::move(value); }
        bool isNamespaced() const { return namespaced_; }
        void setNamespaced(bool value) { namespaced_ = value; }
        // Check for a value before reading the list; no list and an empty list are different
        // states.
        const std::optional<std::vector<std::string>>& getVerb() const { return verb_; }
        void setVerb(std::optional<std::vector<std::string>> value) { verb_ = std::move(value); }

        KELPFORGE_RECORD(Item)

    private:
        Text group_;
        Text kind_;
        Text name_;
        Text singularName_;
        Text version_;
        // Not optional, unlike its neighbours: an item whose flag was never set reads as not
        // namespaced.
        bool namespaced_ = false;
        std::optional<std::vector<std::string>> verb_;
    };

    const Text& getKind() const { return kind_; }
    void setKind(Text value) { kind_ = std::move(value); }
    const Text& getApiVersion() const { return apiVersion_; }
    void setApiVersion(Text value) { apiVersion_ = std::move(value); }
    const std::optional<std::vector<Item>>& getResources() const { return resources_; }
    void setResources(std::optional<std::vector<Item>> value) { resources_ = std::move(value); }

    KELPFORGE_RECORD(APIResourceList)

private:
    Text kind_;
    Text apiVersion_;
    // The list owns its items by value, so copying it copies them all.
    std::optional<std::vector<Item>> resources_;
};

} // namespace kelpforge::core::kube::model
