#pragma once

// What a record header needs: the JSON value type declared (not defined) and the macro that
// declares the record's field table, value equality, hash and text form. The definitions come
// from KELPFORGE_RECORD_DEFINE in the record's .cpp, which includes core/json/JsonRecord.hpp, so a
// file that only uses a record does not compile the JSON library.
//
//   // Cluster.hpp                              // Cluster.cpp
//   struct Cluster {                            KELPFORGE_RECORD_DEFINE(Cluster)
//       std::string server;                     const json::RecordFields<Cluster>&
//       KELPFORGE_RECORD(Cluster)               Cluster::jsonFields() { static const ... }
//   };

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace kelpforge::core::json {

// The JSON value model of the program: objects keep their members in insertion (document) order.
using Json = nlohmann::ordered_json;

template <class R>
class RecordFields;

} // namespace kelpforge::core::json

// Declares, inside the record's body, its field table and the operations the table gives. The
// record stays an aggregate (designated initialisers still work).
#define KELPFORGE_RECORD(R)                                                                        \
    static const ::kelpforge::core::json::RecordFields<R>& jsonFields();                           \
    friend bool operator==(const R& a, const R& b);                                                \
    int32_t hashCode() const;                                                                      \
    std::string toString() const;
