// Real bash completes `kelpforge` through the completion command, set up with the line the
// command's description gives; the proposals are read off a tmux pane.
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace kelpforge::core::command::impl {
namespace {

namespace fs = std::filesystem;

std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

bool found(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

class CompletionInBashTest : public testing::Test {
protected:
    void SetUp() override {
        if (!found("tmux") || !found("bash")) {
            GTEST_SKIP() << "tmux or bash is not installed: real shell completion is not tested";
        }
        folder_ = temporary_.emplace("bash").path();
        // A private server without the user's configuration: nothing of the user's tmux is
        // touched, and the socket goes with the folder.
        tmux_ = "LANG=C.UTF-8 tmux -f /dev/null -S " +
                shellQuoted((folder_ / "tmux.sock").string()) + " ";
        std::string shell = "env -i HOME=" + shellQuoted(folder_.string()) +
                            " PATH=/usr/bin:/bin TERM=xterm LANG=C.UTF-8 HISTFILE=/dev/null "
                            "PS1=ready\\> bash --norc --noprofile";
        ASSERT_EQ(
            std::system(
                (tmux_ + "new-session -d -s bash -x 200 -y 50 " + shellQuoted(shell)).c_str()),
            0);
        started_ = true;
        // Keys typed before readline runs would be echoed by the terminal instead: each step
        // waits for its prompt.
        ASSERT_TRUE(paneShows("ready>", 1));
        send({shellQuoted("complete -o default -o nospace -C \"" KELPFORGE_BINARY
                          " completion\" kelpforge"),
              "Enter"});
        ASSERT_TRUE(paneShows("ready>", 2));
    }

    void TearDown() override {
        if (started_) {
            std::system((tmux_ + "kill-server >/dev/null 2>&1").c_str());
        }
        if (folder_.empty()) {
            return;
        }
        // The server and its shell finish after kill-server returns; give them a moment to
        // leave the folder.
        std::error_code ec;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (fs::remove_all(folder_, ec), ec && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void send(const std::vector<std::string>& keys) {
        std::string command = tmux_ + "send-keys -t bash";
        for (const auto& key : keys) {
            command += " " + key;
        }
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    std::string pane() {
        std::string text;
        FILE* out = ::popen((tmux_ + "capture-pane -p -t bash").c_str(), "r");
        if (out == nullptr) {
            return text;
        }
        std::array<char, 4096> buffer{};
        size_t n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), out)) > 0) {
            text.append(buffer.data(), n);
        }
        ::pclose(out);
        return text;
    }

    // Polls the pane until it holds `expected` `times` times; a bounded wait, so a broken set-up
    // fails.
    ::testing::AssertionResult paneShows(const std::string& expected, int times = 1) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        std::string text;
        while (std::chrono::steady_clock::now() < deadline) {
            text = pane();
            int seen = 0;
            for (auto at = text.find(expected); at != std::string::npos;
                 at = text.find(expected, at + 1)) {
                ++seen;
            }
            if (seen >= times) {
                return ::testing::AssertionSuccess();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return ::testing::AssertionFailure() << "no '" << expected << "' on the pane:\n" << text;
    }

    std::optional<support::TemporaryFolder> temporary_;
    fs::path folder_;
    std::string tmux_;
    bool started_ = false;
};

TEST_F(CompletionInBashTest, TabCompletesTheOnlyMatchingCommand) {
    send({shellQuoted("kelpforge yam"), "Tab"});
    EXPECT_TRUE(paneShows("kelpforge yaml2json\n"));
}

TEST_F(CompletionInBashTest, SecondTabListsEveryProposal) {
    send({shellQuoted("kelpforge h"), "Tab"});
    send({"Tab"});
    EXPECT_TRUE(paneShows("help  http"));
}

TEST_F(CompletionInBashTest, MultiByteLineKeepsTheCursorOnItsWord) {
    send({shellQuoted("kelpforge http --payload éé --me --path x"), "Left", "Left", "Left", "Left",
          "Left", "Left", "Left", "Left", "Left", "Tab"});
    EXPECT_TRUE(paneShows("kelpforge http --payload éé --method --path x\n"));
}

} // namespace
} // namespace kelpforge::core::command::impl
