/*
 * Binds C++ types to JSON through one table per record. field() wraps a member pointer into a
 * Field whose functions call the Codec chosen by the member's type; RecordFields holds these and
 * runs them for reading, writing, equality, hash and text. Codecs of containers and of nested
 * records call the codecs of their parts, so one call on the outer type walks the whole value.
 * While reading, a path grows along with the descent and ends up in the error message. The two
 * macros and fromJsonValue() and toJsonValue() are the entry points built on top.
 */
#pragma once

#include "core/configuration/Conversions.hpp"
#include "core/json/Record.hpp"
#include "core/util/Errors.hpp"
#include "core/util/Hashing.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace kelpforge::core::json {

// A record bound to JSON declares `static const RecordFields<R>& jsonFields();`.
template <class T>
concept BoundRecord = requires {
    { T::jsonFields() } -> std::same_as<const RecordFields<T>&>;
};

namespace detail {

// Ends every failed read by throwing, so the codecs need no return value after it. An empty path
// is the outermost value and is shown as "/".
[[noreturn]] inline void bindingError(const std::string& path, const std::string& what) {
    throw util::InvalidArgumentError("Cannot bind JSON at '" + (path.empty() ? "/" : path) +
                                     "': " + what);
}

inline std::string kindOf(const Json& value) {
    return value.type_name();
}

// These traits let field() and equal() tell the shapes of member types apart at compile time.
// Codec has its own specialisations, so a new shape needs both.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C>
struct IsStringMap<std::map<std::string, V, C>> : std::true_type {};
// An immutable value that copies of a record share; null stands for absent.
template <class T>
struct IsShared : std::false_type {};
// Matches pointers to const only: sharing between copies relies on nobody changing the value.
template <class T>
struct IsShared<std::shared_ptr<const T>> : std::true_type {};

// Met only by enumerations with a name table in configuration::EnumNames, from which the codec
// takes the constant names.
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
    configuration::EnumNames<E>::kNames;
};

template <class E>
std::string enumName(E value) {
    return configuration::enumName(value);
}

// Reading, writing, hashing and the text form of one member type. Specialised by shape below;
// a type without a codec fails to compile where it is declared as a field.
template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
    static void read(const Json& in, std::string& out, const std::string& path) {
        if (!in.is_string()) {
            bindingError(path, "expected a string, got " + kindOf(in));
        }
        // get_ref needs the exact kind, which the test above has established.
        out = in.get_ref<const std::string&>();
    }
    static Json write(const std::string& value) { return value; }
    static int32_t hash(const std::string& value) { return util::hashing::of(value); }
    static std::string text(const std::string& value) { return value; }
};

template <>
struct Codec<bool> {
    static void read(const Json& in, bool& out, const std::string& path) {
        if (!in.is_boolean()) {
            bindingError(path, "expected true or false, got " + kindOf(in));
        }
        out = in.get<bool>();
    }
    static Json write(bool value) { return value; }
    static int32_t hash(bool value) { return util::hashing::of(value); }
    static std::string text(bool value) { return value ? "true" : "false"; }
};

// All integer types but bool, which has its own codec; without the exclusion both would claim it.
template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static void read(const Json& in, I& out, const std::string& path) {
        if (in.is_number_integer()) {
            // The parser stores whole numbers from zero up as unsigned and negative ones as
            // signed, so each is compared in its own signedness. For uint8_t, 300 fails here and
            // -1 fails below.
            if (in.is_number_unsigned()) {
                auto v = in.get<uint64_t>();
                if (v > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
                    bindingError(path, "the number " + in.dump() + " is out of range");
                }
                out = static_cast<I>(v);
                return;
            }
            auto v = in.get<int64_t>();
            // The upper bound is compared as unsigned and only for positive values: the maximum of
            // uint64_t does not fit int64_t and would turn into -1.
            if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
                (v > 0 &&
                 static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<I>::max()))) {
                bindingError(path, "the number " + in.dump() + " is out of range");
            }
            out = static_cast<I>(v);
            return;
        }
        // Numbers written with a fraction or an exponent arrive as doubles. 3.0 and 1e3 are taken
        // as 3 and 1000, 3.5 is refused.
        if (in.is_number_float()) {
            double v = in.get<double>();
            if (std::floor(v) == v && v >= static_cast<double>(std::numeric_limits<I>::min()) &&
                v <= static_cast<double>(std::numeric_limits<I>::max())) {
                out = static_cast<I>(v);
                return;
            }
            bindingError(path, "expected a whole number, got " + in.dump());
        }
        bindingError(path, "expected a number, got " + kindOf(in));
    }
    static Json write(I value) { return value; }
    static int32_t hash(I value) {
        if constexpr (sizeof(I) <= 4) {
            // Up to 32 bits the value is its own hash; an unsigned value above 2147483647 wraps,
            // so 4294967295 gives -1.
            return static_cast<int32_t>(value);
        } else {
            return util::hashing::of(static_cast<int64_t>(value));
        }
    }
    static std::string text(I value) { return std::to_string(value); }
};

template <>
struct Codec<double> {
    static void read(const Json& in, double& out, const std::string& path) {
        // Whole numbers are accepted too and converted, so 3 reads as 3.0.
        if (!in.is_number()) {
            bindingError(path, "expected a number, got " + kindOf(in));
        }
        out = in.get<double>();
    }
    static Json write(double value) { return value; }
    static int32_t hash(double value) {
        auto bits = std::bit_cast<uint64_t>(value == 0.0 ? 0.0 * value : value);
        // Folds the upper half of the bits into the lower: 1.0 is 0x3FF0000000000000 and gives
        // 0x3FF00000.
        return static_cast<int32_t>(static_cast<uint32_t>(bits ^ (bits >> 32)));
    }
    // The library's number form, which keeps a fraction on whole values: 1.0 is shown as "1.0".
    static std::string text(double value) { return Json(value).dump(); }
};

template <>
struct Codec<Json> {
    static void read(const Json& in, Json& out, const std::string&) { out = in; }
    static Json write(const Json& value) { return value; }
    // Hashes the compact text, so the hash follows whatever order the members are written in.
    static int32_t hash(const Json& value) { return util::hashing::of(value.dump()); }
    static std::string text(const Json& value) { return value.dump(); }
};

// Enumerations are written by constant name and read from the exact name.
template <class E>
struct Codec<E, std::enable_if_t<NamedEnum<E>>> {
    static void read(const Json& in, E& out, const std::string& path) {
        if (!in.is_string()) {
            bindingError(path, "expected a constant name, got " + kindOf(in));
        }
        const auto& text = in.get_ref<const std::string&>();
        if (auto constant = configuration::findEnum<E>(text)) {
            out = *constant;
            return;
        }
        bindingError(path, "unknown value '" + text + "': use one of " +
                               configuration::enumNamesText<E>());
    }
    static Json write(E value) { return enumName(value); }
    // Hashes the name, not the number, so reordering the constants leaves the hash unchanged.
    static int32_t hash(E value) { return util::hashing::of(enumName(value)); }
    static std::string text(E value) { return enumName(value); }
};

template <class T>
struct Codec<std::optional<T>> {
    static void read(const Json& in, std::optional<T>& out, const std::string& path) {
        if (in.is_null()) {
            out.reset();
            return;
        }
        // Read into a fresh value first: if the inner codec throws, out keeps what it had. T needs
        // a default constructor.
        T value{};
        Codec<T>::read(in, value, path);
        out = std::move(value);
    }
    static Json write(const std::optional<T>& value) {
        // The JSON null shows up inside containers, where a place must be kept: {1, absent} as a
        // vector gives [1,null]. As a record member an absent value is skipped by field() instead.
        return value ? Codec<T>::write(*value) : Json();
    }
    static int32_t hash(const std::optional<T>& value) {
        return value ? Codec<T>::hash(*value) : util::hashing::kAbsent;
    }
    static std::string text(const std::optional<T>& value) {
        return value ? Codec<T>::text(*value) : "null";
    }
};

// Shared immutable values (lists that record copies share): absent when null, otherwise read,
// written, compared and shown as the value itself.
template <class T>
struct Codec<std::shared_ptr<const T>> {
    static void read(const Json& in, std::shared_ptr<const T>& out, const std::string& path) {
        if (in.is_null()) {
            out.reset();
            return;
        }
        T value{};
        Codec<T>::read(in, value, path);
        // Each read makes a value of its own; sharing starts when the record is copied.
        out = std::make_shared<const T>(std::move(value));
    }
    static Json write(const std::shared_ptr<const T>& value) {
        return value ? Codec<T>::write(*value) : Json();
    }
    static int32_t hash(const std::shared_ptr<const T>& value) {
        return value ? Codec<T>::hash(*value) : util::hashing::kAbsent;
    }
    static std::string text(const std::shared_ptr<const T>& value) {
        return value ? Codec<T>::text(*value) : "null";
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static void read(const Json& in, std::vector<T>& out, const std::string& path) {
        if (!in.is_array()) {
            bindingError(path, "expected an array, got " + kindOf(in));
        }
        // Replaces earlier contents instead of adding to them. If an element fails, out is left
        // with the elements read before it.
        out.clear();
        out.reserve(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            // A new value for each element, so that members missing from one record cannot take
            // over those of the previous one.
            T value{};
            Codec<T>::read(in[i], value, path + "/" + std::to_string(i));
            out.push_back(std::move(value));
        }
    }
    static Json write(const std::vector<T>& values) {
        Json out = Json::array();
        for (const auto& v : values) {
            out.push_back(Codec<T>::write(v));
        }
        return out;
    }
    static int32_t hash(const std::vector<T>& values) {
        // Starts at 1 and takes h * 31 + element hash, so order counts: the integers [1,2] give
        // (31 + 1) * 31 + 2 = 994, an empty vector 1. Unsigned arithmetic makes the overflow wrap
        // as defined.
        uint32_t h = 1;
        for (const auto& v : values) {
            h = h * 31 + static_cast<uint32_t>(Codec<T>::hash(v));
        }
        return static_cast<int32_t>(h);
    }
    static std::string text(const std::vector<T>& values) {
        std::string out = "[";
        for (size_t i = 0; i < values.size(); ++i) {
            out += (i ? ", " : "") + Codec<T>::text(values[i]);
        }
        return out + "]";
    }
};

template <class V, class C>
struct Codec<std::map<std::string, V, C>> {
    using Map = std::map<std::string, V, C>;
    static void read(const Json& in, Map& out, const std::string& path) {
        if (!in.is_object()) {
            bindingError(path, "expected an object, got " + kindOf(in));
        }
        out.clear();
        for (const auto& [key, item] : in.items()) {
            V value{};
            Codec<V>::read(item, value, path + "/" + key);
            // The comparator C may hold two different JSON names as equal; the later value then
            // wins, under the first name's spelling.
            out.insert_or_assign(key, std::move(value));
        }
    }
    static Json write(const Map& values) {
        Json out = Json::object();
        for (const auto& [key, value] : values) {
            out[key] = Codec<V>::write(value);
        }
        return out;
    }
    static int32_t hash(const Map& values) {
        // A sum of key hash xor value hash, so the result does not depend on the map's order; an
        // empty map gives 0.
        uint32_t h = 0;
        for (const auto& [key, value] : values) {
            h += static_cast<uint32_t>(util::hashing::of(key) ^ Codec<V>::hash(value));
        }
        return static_cast<int32_t>(h);
    }
    static std::string text(const Map& values) {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, value] : values) {
            out += (first ? "" : ", ") + key + "=" + Codec<V>::text(value);
            first = false;
        }
        return out + "}";
    }
};

// Lets a record be a member, an element or a map value of another one: its own table takes over
// and continues the path it is given.
template <class R>
struct Codec<R, std::enable_if_t<BoundRecord<R>>> {
    static void read(const Json& in, R& out, const std::string& path) {
        R::jsonFields().read(in, out, path);
    }
    static Json write(const R& value) { return R::jsonFields().write(value); }
    static int32_t hash(const R& value) { return R::jsonFields().hash(value); }
    static std::string text(const R& value) { return R::jsonFields().text(value); }
};

// Compares by shape instead of with ==, so nested records are compared through their field tables
// whatever container holds them.
template <class T>
bool equal(const T& a, const T& b) {
    if constexpr (BoundRecord<T>) {
        return T::jsonFields().equals(a, b);
    } else if constexpr (IsOptional<T>::value) {
        // Presence is compared first; after that either both are empty or both may be
        // dereferenced.
        return a.has_value() == b.has_value() && (!a || equal(*a, *b));
    } else if constexpr (IsShared<T>::value) {
        // Copies of a record share the pointer, so the test a == b spares walking a long list that
        // is the same object.
        return (a == nullptr) == (b == nullptr) && (!a || a == b || equal(*a, *b));
    } else if constexpr (IsVector<T>::value) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(),
                          [](const auto& x, const auto& y) { return equal(x, y); });
    } else if constexpr (IsStringMap<T>::value) {
        // Both maps have the same type and thus the same order, so equal maps match pair by pair.
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
                   return x.first == y.first && equal(x.second, y.second);
               });
    } else {
        return a == b;
    }
}

} // namespace detail

// Whether a member may be missing from the JSON text.
enum class Presence {
    Defaulted, // missing or null: the record keeps its default
    Required,  // missing or null: a binding error
};

// One member of a record: its JSON name and how it is read, written, compared, hashed and shown.
template <class R>
struct Field {
    std::string jsonName;
    std::string memberName;
    // Looked at by RecordFields::read() alone.
    Presence presence = Presence::Defaulted;
    // Affects the text form alone: write, equals and hash still work on the real value.
    bool secret = false;
    // Called by RecordFields::read() only for a member that is present and not null.
    std::function<void(const Json&, R&, const std::string& path)> read;
    // Adds the member to the object unless the value is absent.
    std::function<void(const R&, Json& object)> write;
    std::function<bool(const R&, const R&)> equals;
    std::function<int32_t(const R&)> hash;
    std::function<std::string(const R&)> text;

    // The member must be present in the JSON text.
    Field required() && {
        // Callable on a temporary only and returning the Field by value, so calls chain in the
        // table: field(...).required().masked().
        presence = Presence::Required;
        return std::move(*this);
    }
    // The member's value is shown as "***" in the text form.
    Field masked() && {
        secret = true;
        return std::move(*this);
    }
};

// A member bound under its JSON name; the member name (for the text form) defaults to it.
template <class R, class M>
Field<R> field(std::string jsonName, M R::*member, std::string memberName = {}) {
    using C = detail::Codec<M>;
    Field<R> f;
    // Must come before the next line, which moves jsonName away.
    f.memberName = memberName.empty() ? jsonName : std::move(memberName);
    f.jsonName = std::move(jsonName);
    f.read = [member](const Json& in, R& record, const std::string& path) {
        C::read(in, record.*member, path);
    };
    // The name is copied from f, as the parameter jsonName is already moved from.
    f.write = [member, name = f.jsonName](const R& record, Json& object) {
        // Decided by type, at compile time: a plain test of the value would also drop members that
        // are 0 or false.
        if constexpr (detail::IsOptional<M>::value || detail::IsShared<M>::value) {
            if (!(record.*member)) {
                return;
            }
        }
        object[name] = C::write(record.*member);
    };
    f.equals = [member](const R& a, const R& b) { return detail::equal(a.*member, b.*member); };
    f.hash = [member](const R& record) { return C::hash(record.*member); };
    f.text = [member](const R& record) { return C::text(record.*member); };
    return f;
}

// The one table of a record's members: binding from and to JSON, value equality, the hash
// (start 1, then h * 59 + field hash, in declared order) and the text form
// ("Name(field=value, ...)", in declared order). JSON members are written in lexicographic order
// of their names and absent ones are left out.
template <class R>
class RecordFields {
public:
    // `className` is the name shown in the text form; nested classes as "Outer.Inner".
    RecordFields(std::string className, std::vector<Field<R>> fields)
        : className_(std::move(className)), fields_(std::move(fields)) {
        // Sorts indexes and leaves fields_ in declared order, which hash and text form depend on.
        // Fields declared as "name", "id" give writeOrder_ {1, 0}.
        for (size_t i = 0; i < fields_.size(); ++i) {
            writeOrder_.push_back(i);
        }
        std::sort(writeOrder_.begin(), writeOrder_.end(),
                  [this](size_t a, size_t b) { return fields_[a].jsonName < fields_[b].jsonName; });
    }

    const std::string& className() const { return className_; }
    const std::vector<Field<R>>& fields() const { return fields_; }

    // Keys that name no field are ignored; missing keys leave the record's defaults.
    void read(const Json& in, R& record, const std::string& path = {}) const {
        // A wrong kind is an error even when no member is required.
        if (!in.is_object()) {
            detail::bindingError(path, "expected an object for " + className_ + ", got " +
                                           detail::kindOf(in));
        }
        for (const auto& f : fields_) {
            auto it = in.find(f.jsonName);
            // An explicit null counts as missing, so for an optional member it keeps the value the
            // record already has instead of clearing it.
            if (it == in.end() || it->is_null()) {
                if (f.presence == Presence::Required) {
                    detail::bindingError(path, "the member '" + f.jsonName + "' of " + className_ +
                                                   " is missing");
                }
                continue;
            }
            // Fields are filled in declared order; when one throws, those before it have already
            // been changed in the record.
            f.read(*it, record, path + "/" + f.jsonName);
        }
    }
    R read(const Json& in) const {
        // Value-initialised, so members that the JSON leaves out have the record's declared
        // defaults.
        R record{};
        read(in, record, {});
        return record;
    }

    Json write(const R& record) const {
        Json out = Json::object();
        // Objects keep the order of insertion, so inserting by sorted name is what puts the text
        // in that order.
        for (size_t i : writeOrder_) {
            fields_[i].write(record, out);
        }
        return out;
    }

    bool equals(const R& a, const R& b) const {
        // Stops at the first difference; a record without fields equals any other of its type.
        return std::all_of(fields_.begin(), fields_.end(),
                           [&](const Field<R>& f) { return f.equals(a, b); });
    }

    int32_t hash(const R& record) const {
        // Two int fields of 1 and 2 give (59 + 1) * 59 + 2 = 3542. Changing the order of the
        // fields in the table changes the hash; unsigned arithmetic wraps on overflow.
        uint32_t h = 1;
        for (const auto& f : fields_) {
            h = h * 59 + static_cast<uint32_t>(f.hash(record));
        }
        return static_cast<int32_t>(h);
    }

    std::string text(const R& record) const {
        std::string out = className_ + "(";
        for (size_t i = 0; i < fields_.size(); ++i) {
            const auto& f = fields_[i];
            // The secret flag is tested before the codec runs, so an absent secret is shown as
            // "***" too and its absence does not show.
            out += (i ? ", " : "") + f.memberName + "=" + (f.secret ? "***" : f.text(record));
        }
        return out + ")";
    }

private:
    std::string className_;
    std::vector<Field<R>> fields_; // declared order: equality, hash, text form
    // Indexes into fields_ by ascending JSON name, used by write(). Set once by the constructor,
    // so fields_ must not change afterwards.
    std::vector<size_t> writeOrder_;
};

// Defines, in the record's .cpp at namespace scope, what KELPFORGE_RECORD declared (the field
// table itself is written next to it): value equality, hashCode() and toString() from the table.
#define KELPFORGE_RECORD_DEFINE(R)                                                                 \
    bool operator==(const R& a, const R& b) {                                                      \
        return R::jsonFields().equals(a, b);                                                       \
    }                                                                                              \
    int32_t R::hashCode() const {                                                                  \
        return R::jsonFields().hash(*this);                                                        \
    }                                                                                              \
    std::string R::toString() const {                                                              \
        return R::jsonFields().text(*this);                                                        \
    }

// The header-only form, kept for records written before the light one: the same operations,
// defined in the record's body, so its header needs this whole file.
#define KELPFORGE_JSON_RECORD(R)                                                                   \
    friend bool operator==(const R& a, const R& b) {                                               \
        return R::jsonFields().equals(a, b);                                                       \
    }                                                                                              \
    int32_t hashCode() const {                                                                     \
        return R::jsonFields().hash(*this);                                                        \
    }                                                                                              \
    std::string toString() const {                                                                 \
        return R::jsonFields().text(*this);                                                        \
    }

// JSON binding of any supported type: records, lists, maps, optionals, texts, numbers, booleans,
// enumerations and JSON values.
template <class T>
T fromJsonValue(const Json& in) {
    // T needs a default constructor. The path starts empty, so an error on the outermost value
    // names "/" and one on the second element of a list "/1".
    T out{};
    detail::Codec<T>::read(in, out, {});
    return out;
}
template <class T>
Json toJsonValue(const T& value) {
    // An absent optional or null shared value becomes JSON null here, since no field() is involved
    // to leave it out.
    return detail::Codec<T>::write(value);
}

} // namespace kelpforge::core::json
