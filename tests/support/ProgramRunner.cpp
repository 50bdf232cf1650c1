/*
 * Runs the program through the shell inside the home folder and collects its exit status and both
 * output streams.
 */
#include "support/ProgramRunner.hpp"

#include <cstdlib>
#include <sys/wait.h>

namespace kelpforge::support {

ProgramRun ProgramRunner::run(const std::string& arguments, const std::string& environment) const {
    const std::string home = home_.path().string();
    const std::filesystem::path out = home_.path() / ".out";
    const std::filesystem::path err = home_.path() / ".err";
    // The caller's environment comes after HOME, so it can override that and set the two removed
    // variables again.
    std::string command = "cd '" + home + "' && env -u KUBECONFIG -u ARGOCD_APP_PARAMETERS HOME='" +
                          home + "' " + environment + " '" KELPFORGE_BINARY "' " + arguments +
                          " >'" + out.string() + "' 2>'" + err.string() + "'";
    int raw = std::system(command.c_str());
    ProgramRun run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, TemporaryFolder::read(out),
                   TemporaryFolder::read(err)};
    // The captures lie in the program's own working folder, so they are removed once read.
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return run;
}

} // namespace kelpforge::support
