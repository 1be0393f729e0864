/*
 * Pins the exact wording of SSH errors and how they join the general error chain. The first test
 * runs a table of errors through each conversion, and the other two follow an error through
 * base::with_context, without causes and then with one.
 */
#include "commons/remote/ssh/ssh_error.h"

#include <gtest/gtest.h>

namespace installer_commons::remote::ssh {
namespace {

using namespace std::chrono_literals;

// Covers every kind, with remote both with and without an exit code and timeout with whole and
// fractional seconds.
TEST(SshError, DisplayAndDebugForms) {
    struct Case {
        SshError error;
        std::string display;
        std::string debug;
    };
    // The key_decrypt row holds quotation marks to show the difference between the forms: the
    // display text keeps them as they are, the debug form escapes them. The first remote row does
    // the same for a line break.
    for (const auto& c : std::vector<Case>{
             {SshError::connect("op@10.0.0.5:22: Connection refused"),
              "failed to connect: op@10.0.0.5:22: Connection refused",
              R"(Connect("op@10.0.0.5:22: Connection refused"))"},
             {SshError::timed_out(10s), "SSH operation timed out after 10s", "Timeout(10s)"},
             {SshError::timed_out(1500ms), "SSH operation timed out after 1.5s", "Timeout(1.5s)"},
             {SshError::host_key_rejected("op@h:22"), "host key rejected for op@h:22", R"(HostKeyRejected("op@h:22"))"},
             {SshError::auth_failed("op@h:2222"), "SSH authentication failed for op@h:2222",
              R"(AuthFailed("op@h:2222"))"},
             {SshError::key_decrypt("bad \"mac\""), "could not decrypt private key (wrong passphrase?): bad \"mac\"",
              R"(KeyDecrypt("bad \"mac\""))"},
             {SshError::key_format("garbage"), "invalid private key format: garbage", R"(KeyFormat("garbage"))"},
             {SshError::key_not_found("/home/op/.ssh/id_ed25519"), "private key not found: /home/op/.ssh/id_ed25519",
              R"(KeyNotFound("/home/op/.ssh/id_ed25519"))"},
             {SshError::channel("op@h:22: connection closed before the command reported an exit status"),
              "SSH channel error: op@h:22: connection closed before the command reported an exit status",
              R"(Channel("op@h:22: connection closed before the command reported an exit status"))"},
             {SshError::remote(1, "no such file\n"), "remote command failed (exit Some(1)): no such file\n",
              R"(Remote { code: Some(1), stderr: "no such file\n" })"},
             {SshError::remote(std::nullopt, "killed"), "remote command failed (exit None): killed",
              R"(Remote { code: None, stderr: "killed" })"},
             {SshError::agent("wslpath returned an empty path"), "ssh-agent error: wslpath returned an empty path",
              R"(Agent("wslpath returned an empty path"))"},
         }) {
        EXPECT_EQ(to_string(c.error), c.display);
        EXPECT_EQ(to_debug(c.error), c.debug);
        EXPECT_EQ(to_error(c.error).message(), c.display);
        // None of the rows carries causes, so the general error must consist of the display text
        // alone.
        EXPECT_TRUE(to_error(c.error).causes().empty());
    }
}

// Wrapping an SshError has to convert it on the way: the new context comes first and the display
// text follows, joined by a colon.
TEST(SshError, CarriesIntoTheGeneralErrorUnderContext) {
    std::expected<int, SshError> failed = std::unexpected(SshError::auth_failed("op@h:22"));
    auto wrapped = base::with_context(std::move(failed), "Failed to fetch kubeconfig");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().chained_text(), "Failed to fetch kubeconfig: SSH authentication failed for op@h:22");
}

// Guards against losing or doubling the lower error when a message already quotes it.
TEST(SshError, KeepsTheCausesUnderATextThatRestatesALowerError) {
    // Two levels: message() gives only the outer "Failed to spawn" text, which goes into the
    // agent's message, while the operating system's text beneath it is what the error keeps as its
    // cause.
    const auto spawn = base::Error("No such file or directory (os error 2)").context("Failed to spawn 'wsl.exe'");
    const auto error = SshError::agent("wslpath: " + spawn.message(), spawn);
    // The display text is the same as without the cause.
    EXPECT_EQ(to_string(error), "ssh-agent error: wslpath: Failed to spawn 'wsl.exe'");
    // The spawn text appears once, inside the first entry. Had the cause's own message been kept
    // as well, the chain would have three entries.
    EXPECT_EQ(to_error(error).chain(), (std::vector<std::string>{"ssh-agent error: wslpath: Failed to spawn 'wsl.exe'",
                                                                 "No such file or directory (os error 2)"}));

    // Adds one more layer on top: the deepest cause must still be the last one after the
    // conversion and the wrapping.
    std::expected<void, SshError> failed = std::unexpected(error);
    auto wrapped = base::with_context(std::move(failed), "Failed to start ssh-agent for Ansible");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().causes().back(), "No such file or directory (os error 2)");

    // A cause with nothing under it adds nothing.
    EXPECT_EQ(SshError::agent("wslpath: gone", base::Error("gone")), SshError::agent("wslpath: gone"));
}

}  // namespace
}  // namespace installer_commons::remote::ssh
