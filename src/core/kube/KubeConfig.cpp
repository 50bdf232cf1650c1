/*
 * Ties each kubeconfig type to its JSON keys. Every jsonFields() builds one table that pairs a key
 * with the private member holding its value, and hands it out by reference. The tables are
 * function-local statics, so the first call builds one and later calls return the same object. Two
 * tables go beyond plain pairing: Cluster rearranges its hash functions, and User masks three of
 * its values in the text form.
 */
#include "core/kube/KubeConfig.hpp"

#include "core/json/JsonRecord.hpp"
namespace kelpforge::core::kube {

using json::field;
using json::RecordFields;

// These eight types are the ones that carry KELPFORGE_RECORD in the header. A new record type
// follows the same pattern: the macro in its class, a line here and a jsonFields() below.
KELPFORGE_RECORD_DEFINE(KubeConfig::NamedExtension)
KELPFORGE_RECORD_DEFINE(KubeConfig::Cluster)
KELPFORGE_RECORD_DEFINE(KubeConfig::NamedCluster)
KELPFORGE_RECORD_DEFINE(KubeConfig::Context)
KELPFORGE_RECORD_DEFINE(KubeConfig::NamedContext)
KELPFORGE_RECORD_DEFINE(KubeConfig::User)
KELPFORGE_RECORD_DEFINE(KubeConfig::NamedUser)
KELPFORGE_RECORD_DEFINE(KubeConfig)

namespace {

// A secret prints as "***" when present and as null when absent.
json::Field<KubeConfig::User> secret(json::Field<KubeConfig::User> f,
                                     KubeConfig::Text KubeConfig::User::*member) {
    // Only the text function is swapped; the field's other functions stay as field() made them.
    // The lambda captures the member pointer by value, because the parameter is gone once secret()
    // returns. The test is on the optional, not on the string, so a present but empty password
    // also prints as "***".
    f.text = [member](const KubeConfig::User& user) {
        return (user.*member) ? std::string("***") : std::string("null");
    };
    return f;
}

} // namespace

const RecordFields<KubeConfig::NamedExtension>& KubeConfig::NamedExtension::jsonFields() {
    // The language runs this initialisation once, even if several threads make the first call
    // together; the tables below rely on the same guarantee.
    static const RecordFields<NamedExtension> fields{
        "KubeConfig.NamedExtension",
        {field("name", &NamedExtension::name_), field("extension", &NamedExtension::extension_)}};
    return fields;
}

const RecordFields<KubeConfig::Cluster>& KubeConfig::Cluster::jsonFields() {
    // Built in a lambda because the hash functions have to be rearranged in the vector before
    // RecordFields takes it over.
    static const RecordFields<Cluster> fields = [] {
        std::vector<json::Field<Cluster>> list{
            field("server", &Cluster::server_),
            field("certificate-authority", &Cluster::certificateAuthority_, "certificateAuthority"),
            field("certificate-authority-data", &Cluster::certificateAuthorityData_,
                  "certificateAuthorityData"),
            field("insecure-skip-tls-verify", &Cluster::insecureSkipTlsVerify_,
                  "insecureSkipTlsVerify"),
            field("extensions", &Cluster::extensions_)};
        // The hash takes the boolean first, then the other fields in declared order; only the
        // hash functions move, so the text form and equality keep the declared order.
        auto insecure = list[3].hash;
        // The copies run from the back so that no hash is overwritten before it has been read.
        // Slots 0 to 3 start as server, certificate-authority, certificate-authority-data,
        // insecure and end as insecure, server, certificate-authority, certificate-authority-data;
        // extensions stays in slot 4. The indices are fixed, so adding or moving a field in the
        // list above means adjusting them.
        list[3].hash = list[2].hash;
        list[2].hash = list[1].hash;
        list[1].hash = list[0].hash;
        list[0].hash = insecure;
        return RecordFields<Cluster>{"KubeConfig.Cluster", std::move(list)};
    }();
    return fields;
}

const RecordFields<KubeConfig::NamedCluster>& KubeConfig::NamedCluster::jsonFields() {
    static const RecordFields<NamedCluster> fields{
        "KubeConfig.NamedCluster",
        {field("name", &NamedCluster::name_), field("cluster", &NamedCluster::cluster_)}};
    return fields;
}

const RecordFields<KubeConfig::Context>& KubeConfig::Context::jsonFields() {
    // A hyphenated key is given its camel-case form as a third argument; keys without a hyphen
    // leave it out.
    static const RecordFields<Context> fields{
        "KubeConfig.Context",
        {field("cluster", &Context::cluster_), field("namespace", &Context::namespace_),
         field("user", &Context::user_),
         field("certificate-authority", &Context::certificateAuthority_, "certificateAuthority"),
         field("extensions", &Context::extensions_)}};
    return fields;
}

const RecordFields<KubeConfig::NamedContext>& KubeConfig::NamedContext::jsonFields() {
    static const RecordFields<NamedContext> fields{
        "KubeConfig.NamedContext",
        {field("name", &NamedContext::name_), field("context", &NamedContext::context_)}};
    return fields;
}

const RecordFields<KubeConfig::User>& KubeConfig::User::jsonFields() {
    // Each masked field names its member twice, once for the binding and once for secret(). The
    // two must agree, or the text would report the presence of a different value. tokenFile and
    // client-key hold paths rather than secrets, so they print as they are.
    static const RecordFields<User> fields{
        "KubeConfig.User",
        {field("username", &User::username_),
         secret(field("password", &User::password_), &User::password_),
         secret(field("token", &User::token_), &User::token_),
         field("tokenFile", &User::tokenFile_),
         field("client-certificate", &User::clientCertificate_, "clientCertificate"),
         field("client-certificate-data", &User::clientCertificateData_, "clientCertificateData"),
         field("client-key", &User::clientKey_, "clientKey"),
         secret(field("client-key-data", &User::clientKeyData_, "clientKeyData"),
                &User::clientKeyData_)}};
    return fields;
}

const RecordFields<KubeConfig::NamedUser>& KubeConfig::NamedUser::jsonFields() {
    static const RecordFields<NamedUser> fields{
        "KubeConfig.NamedUser",
        {field("name", &NamedUser::name_), field("user", &NamedUser::user_)}};
    return fields;
}

const RecordFields<KubeConfig>& KubeConfig::jsonFields() {
    static const RecordFields<KubeConfig> fields{
        "KubeConfig",
        {field("apiVersion", &KubeConfig::apiVersion_), field("kind", &KubeConfig::kind_),
         field("current-context", &KubeConfig::currentContext_, "currentContext"),
         field("clusters", &KubeConfig::clusters_), field("contexts", &KubeConfig::contexts_),
         field("users", &KubeConfig::users_)}};
    return fields;
}

} // namespace kelpforge::core::kube
