/*
 * Models the nesting of a kubeconfig: three top-level lists hold named wrappers, and each wrapper
 * pairs a name with an optional inner record. A context points at its cluster and user by name
 * only, and nothing here checks that those names exist; the connection resolver does that lookup.
 * Getters return const references and setters take whole values, so changing a nested record means
 * copying it out, editing the copy and setting it back at each level. Absent and empty stay
 * distinct, since nearly every member is an optional.
 */
#pragma once

#include "core/json/Record.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kelpforge::core::kube {

// The in-memory kubeconfig document, bound by the keys kubectl writes. It only holds data: the
// cluster connection picks the context, cluster and user from it. In text forms the user's
// password, token and key data print as "***".
class KubeConfig {
public:
    using Text = std::optional<std::string>;

    // The body of an extension stays as raw JSON, so whatever shape a tool stores there can be
    // held without a type of its own.
    class NamedExtension {
    public:
        const Text& getName() const { return name_; }
        void setName(Text value) { name_ = std::move(value); }
        const std::optional<json::Json>& getExtension() const { return extension_; }
        void setExtension(std::optional<json::Json> value) { extension_ = std::move(value); }

        // This macro supplies the declaration of jsonFields(), which the class doesn't write out
        // itself; the definition in the source file reaches the private members through it. The
        // type named here must be the enclosing class.
        KELPFORGE_RECORD(NamedExtension)

    private:
        Text name_;
        std::optional<json::Json> extension_;
    };
    using Extensions = std::optional<std::vector<NamedExtension>>;

    // The certificate authority can come as a file path or as base64 data, and both may be set.
    // The resolver then uses the data and doesn't open the file. A relative path is made absolute
    // against the kubeconfig's folder when the document is bound.
    class Cluster {
    public:
        const Text& getServer() const { return server_; }
        void setServer(Text value) { server_ = std::move(value); }
        const Text& getCertificateAuthority() const { return certificateAuthority_; }
        void setCertificateAuthority(Text value) { certificateAuthority_ = std::move(value); }
        const Text& getCertificateAuthorityData() const { return certificateAuthorityData_; }
        void setCertificateAuthorityData(Text value) {
            certificateAuthorityData_ = std::move(value);
        }
        bool isInsecureSkipTlsVerify() const { return insecureSkipTlsVerify_; }
        void setInsecureSkipTlsVerify(bool value) { insecureSkipTlsVerify_ = value; }
        const Extensions& getExtensions() const { return extensions_; }
        void setExtensions(Extensions value) { extensions_ = std::move(value); }

        KELPFORGE_RECORD(Cluster)

    private:
        Text server_;
        Text certificateAuthority_;
        Text certificateAuthorityData_;
        // A plain bool, unlike its neighbours: a newly made Cluster has certificate checks on, and
        // an unset flag can't be told from an explicit false.
        bool insecureSkipTlsVerify_ = false;
        Extensions extensions_;
    };

    // An entry may have a name but no cluster. The resolver's lookup treats that as a cluster with
    // nothing set, which differs from finding no entry by that name.
    class NamedCluster {
    public:
        const Text& getName() const { return name_; }
        void setName(Text value) { name_ = std::move(value); }
        const std::optional<Cluster>& getCluster() const { return cluster_; }
        void setCluster(std::optional<Cluster> value) { cluster_ = std::move(value); }

        KELPFORGE_RECORD(NamedCluster)

    private:
        Text name_;
        std::optional<Cluster> cluster_;
    };

    // cluster_ and user_ hold names to look up in the document's lists. namespace_ is a fallback:
    // the resolver takes it only while the configured namespace is "default".
    class Context {
    public:
        const Text& getCluster() const { return cluster_; }
        void setCluster(Text value) { cluster_ = std::move(value); }
        const Text& getNamespace() const { return namespace_; }
        void setNamespace(Text value) { namespace_ = std::move(value); }
        const Text& getUser() const { return user_; }
        void setUser(Text value) { user_ = std::move(value); }
        const Text& getCertificateAuthority() const { return certificateAuthority_; }
        void setCertificateAuthority(Text value) { certificateAuthority_ = std::move(value); }
        const Extensions& getExtensions() const { return extensions_; }
        void setExtensions(Extensions value) { extensions_ = std::move(value); }

        KELPFORGE_RECORD(Context)

    private:
        Text cluster_;
        Text namespace_;
        Text user_;
        Text certificateAuthority_;
        Extensions extensions_;
    };

    // Names needn't be unique within a list. Lookup stops at the first match, so a later context
    // with the same name is not reached.
    class NamedContext {
    public:
        const Text& getName() const { return name_; }
        void setName(Text value) { name_ = std::move(value); }
        const std::optional<Context>& getContext() const { return context_; }
        void setContext(std::optional<Context> value) { context_ = std::move(value); }

        KELPFORGE_RECORD(NamedContext)

    private:
        Text name_;
        std::optional<Context> context_;
    };

    // Several kinds of credentials may be present at once, but the resolver uses one, trying
    // username with password, then token, then tokenFile, then client certificate with key. For
    // the certificate and for the key, the Data member holds base64 content and wins over the
    // member holding a path.
    class User {
    public:
        const Text& getUsername() const { return username_; }
        void setUsername(Text value) { username_ = std::move(value); }
        const Text& getPassword() const { return password_; }
        void setPassword(Text value) { password_ = std::move(value); }
        const Text& getToken() const { return token_; }
        void setToken(Text value) { token_ = std::move(value); }
        const Text& getTokenFile() const { return tokenFile_; }
        void setTokenFile(Text value) { tokenFile_ = std::move(value); }
        const Text& getClientCertificate() const { return clientCertificate_; }
        void setClientCertificate(Text value) { clientCertificate_ = std::move(value); }
        const Text& getClientCertificateData() const { return clientCertificateData_; }
        void setClientCertificateData(Text value) { clientCertificateData_ = std::move(value); }
        const Text& getClientKey() const { return clientKey_; }
        void setClientKey(Text value) { clientKey_ = std::move(value); }
        const Text& getClientKeyData() const { return clientKeyData_; }
        void setClientKeyData(Text value) { clientKeyData_ = std::move(value); }

        KELPFORGE_RECORD(User)

    private:
        Text username_;
        Text password_;
        Text token_;
        Text tokenFile_;
        Text clientCertificate_;
        Text clientCertificateData_;
        Text clientKey_;
        Text clientKeyData_;
    };

    // As with clusters, an entry without a user record still counts as found; the resolver then
    // connects without credentials instead of failing.
    class NamedUser {
    public:
        const Text& getName() const { return name_; }
        void setName(Text value) { name_ = std::move(value); }
        const std::optional<User>& getUser() const { return user_; }
        void setUser(std::optional<User> value) { user_ = std::move(value); }

        KELPFORGE_RECORD(NamedUser)

    private:
        Text name_;
        std::optional<User> user_;
    };

    const Text& getApiVersion() const { return apiVersion_; }
    void setApiVersion(Text value) { apiVersion_ = std::move(value); }
    const Text& getKind() const { return kind_; }
    void setKind(Text value) { kind_ = std::move(value); }
    const Text& getCurrentContext() const { return currentContext_; }
    void setCurrentContext(Text value) { currentContext_ = std::move(value); }
    const std::optional<std::vector<NamedCluster>>& getClusters() const { return clusters_; }
    // The list is replaced as a whole. Passing an empty optional removes it, while passing an
    // empty vector keeps a list that has no entries.
    void setClusters(std::optional<std::vector<NamedCluster>> value) {
        clusters_ = std::move(value);
    }
    const std::optional<std::vector<NamedContext>>& getContexts() const { return contexts_; }
    void setContexts(std::optional<std::vector<NamedContext>> value) {
        contexts_ = std::move(value);
    }
    const std::optional<std::vector<NamedUser>>& getUsers() const { return users_; }
    void setUsers(std::optional<std::vector<NamedUser>> value) { users_ = std::move(value); }

    KELPFORGE_RECORD(KubeConfig)

private:
    Text apiVersion_;
    Text kind_;
    Text currentContext_;
    // List order matters in two ways: the first of several equal names wins, and the first
    // cluster's name serves as the context name when neither the settings nor the document choose
    // one.
    std::optional<std::vector<NamedCluster>> clusters_;
    std::optional<std::vector<NamedContext>> contexts_;
    std::optional<std::vector<NamedUser>> users_;
};

} // namespace kelpforge::core::kube
