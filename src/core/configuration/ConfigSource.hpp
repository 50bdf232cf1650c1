#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpforge::core::configuration {

// One layer of the configuration.
class ConfigSource {
public:
    virtual ~ConfigSource() = default;
    virtual std::string getName() const = 0;
    // Priority, higher wins: the source's own "config_ordinal" entry when it is an integer, else
    // 100.
    virtual int getOrdinal() const;
    virtual std::map<std::string, std::string> getProperties() const = 0;
    virtual std::optional<std::string> getValue(const std::string& key) const = 0;
};

// A copy of the process settings taken when the configuration is built ("system-properties", 400).
class SystemPropertiesConfigSource : public ConfigSource {
public:
    SystemPropertiesConfigSource();
    std::string getName() const override { return "system-properties"; }
    int getOrdinal() const override { return 400; }
    std::map<std::string, std::string> getProperties() const override { return entries_; }
    std::optional<std::string> getValue(const std::string& key) const override;

private:
    std::map<std::string, std::string> entries_;
};

// The process environment ("system_env", 300), looked up by the key, its normalised form
// (non-alphanumerics as "_"), that in upper case, or any variable normalising the same way.
class EnvironmentConfigSource : public ConfigSource {
public:
    // Reads the process environment.
    EnvironmentConfigSource();
    explicit EnvironmentConfigSource(std::map<std::string, std::string> variables);
    // The indexes point into the variables: not copied.
    EnvironmentConfigSource(const EnvironmentConfigSource&) = delete;
    EnvironmentConfigSource& operator=(const EnvironmentConfigSource&) = delete;
    std::string getName() const override { return "system_env"; }
    int getOrdinal() const override { return 300; }
    std::map<std::string, std::string> getProperties() const override;
    std::optional<std::string> getValue(const std::string& key) const override;

    static std::string normalise(const std::string& key);

    using Variable = std::pair<std::string_view, std::string_view>;

private:
    // The variables a test hands in; empty when the source reads the environment.
    std::map<std::string, std::string> given_;
    // Name and value of each variable, sorted by name. The environment's own texts are not
    // copied: it is read on every run, and the process never changes its environment (a later
    // setenv would leave these texts in place all the same).
    std::vector<Variable> variables_;
    // Sorted by the upper-case normalised name; the first variable (in name order) of each.
    std::vector<Variable> byNormalisedUpperName_;
};

// Command-line options and Argo CD parameters. Its map is written only by the launcher, before
// any command code runs, so readers need no lock.
class ConfigurableConfigSource : public ConfigSource {
public:
    std::string getName() const override { return "ConfigurableConfigSource"; }
    std::map<std::string, std::string> getProperties() const override { return entries_; }
    std::optional<std::string> getValue(const std::string& key) const override;
    // The live map the launcher fills.
    std::map<std::string, std::string>& properties() { return entries_; }

private:
    std::map<std::string, std::string> entries_;
};

// The calling thread's placeholder overlay ("thread-local"), installed around one synchronous
// descriptor preparation; other threads never see it.
class ThreadLocalConfigSource : public ConfigSource {
public:
    std::string getName() const override { return "thread-local"; }
    std::map<std::string, std::string> getProperties() const override;
    std::optional<std::string> getValue(const std::string& key) const override;

    // Installs the overlay on this thread for the task, then restores the previous one (also when
    // the task throws).
    template <class F>
    static auto withContext(std::map<std::string, std::string> overlay, F&& task)
        -> decltype(task()) {
        Scope scope(std::move(overlay));
        return task();
    }

private:
    class Scope {
    public:
        explicit Scope(std::map<std::string, std::string> overlay);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::optional<std::map<std::string, std::string>> previous_;
    };
};

} // namespace kelpforge::core::configuration
