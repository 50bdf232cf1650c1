#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelpforge::core::http {

// Header names compared ignoring ASCII case.
struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// A header map: names compared ignoring case and kept sorted alphabetically ignoring case, each
// name with its values in the order they were added. The first spelling of a name is kept.
class HttpHeaders {
public:
    using Map = std::map<std::string, std::vector<std::string>, CaseInsensitiveLess>;

    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> entries);

    void add(std::string name, std::string value);
    // Replaces every value of the name.
    void set(std::string name, std::string value);
    void remove(std::string_view name);

    // The first value of the name, if any.
    std::optional<std::string> firstValue(std::string_view name) const;
    // Every value of the name; empty when absent.
    const std::vector<std::string>& allValues(std::string_view name) const;
    bool contains(std::string_view name) const { return map_.find(name) != map_.end(); }

    const Map& map() const { return map_; }
    bool empty() const { return map_.empty(); }
    auto begin() const { return map_.begin(); }
    auto end() const { return map_.end(); }

    bool operator==(const HttpHeaders& other) const;

private:
    Map map_;
};

} // namespace kelpforge::core::http
