// The command forms of both modes, quoting, WSLENV and path conversion.

#include "commons/remote/wsl/wsl_runner.h"
#include "commons/remote/wsl/shell_quote.h"

#include "commons/base/files.h"
#include "tests/support/fake_process_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace installer_commons::remote::wsl {
namespace {

using installer_tests::FakeProcessRunner;

// In the first case the quote inside the word becomes four characters: close, backslash, quote,
// reopen. The empty text must still yield a word, or the argument would vanish from the command
// line.
TEST(ShellQuote, WrapsInSingleQuotes) {
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("a b"), "'a b'");
}

// Whatever the text, bash hands it to the program as one unchanged argument.
TEST(ShellQuote, SurvivesBash) {
    // Each text holds something bash would treat specially if it were left bare: word breaks,
    // quotes, expansions, backslashes, a line break, a glob, or a leading dash. The last one
    // checks that bytes outside ASCII pass through.
    const std::vector<std::string> texts = {
        "plain",
        "",
        "two words",
        "it's",
        "''",
        "$(touch /tmp/never) `id` $HOME",
        "a\\b\\\\c",
        "line\nbreak",
        "{\"harbor_url\":\"reg'istry\"}",
        "*",
        "-n",
        "caf\xC3\xA9 \xE2\x9C\x93",
    };
    for (const auto& text : texts) {
        // The text is the argument of '%s' and not the format, so printf leaves its backslashes
        // and percent signs alone. No line end is added, so the output can be compared byte for
        // byte.
        base::Command command{.program = "bash", .args = {"-c", "printf '%s' " + shell_quote(text)}};
        auto ran = base::real_process_runner().run(command);
        ASSERT_TRUE(ran) << ran.error().message();
        EXPECT_EQ(ran->standard_output, text);
    }
}

// Only the built commands are inspected here; nothing is run, so the fake needs no answers.
TEST(WslRunner, BuildsTheCommandOfEachMode) {
    FakeProcessRunner fake;
    auto through = WslRunner::through_wsl_exe(fake, "/opt/stand-in/wsl.exe");
    auto bash = through.bash_command("echo hi");
    EXPECT_EQ(bash.program, "/opt/stand-in/wsl.exe");
    EXPECT_EQ(bash.args, (std::vector<std::string>{"-e", "bash", "-lc", "echo hi"}));
    // program_command passes arguments on as they are: the doubled backslash given here is still
    // the same two characters afterwards. The doubling belongs to to_wsl_path.
    auto program = through.program_command("wslpath", {"-a", "-u", "C:\\\\x"});
    EXPECT_EQ(program.args, (std::vector<std::string>{"-e", "wslpath", "-a", "-u", "C:\\\\x"}));

    auto native = WslRunner::native(fake);
    auto local = native.bash_command("echo hi");
    EXPECT_EQ(local.program, "bash");
    EXPECT_EQ(local.args, (std::vector<std::string>{"-c", "echo hi"}));
    EXPECT_EQ(WslRunner::through_wsl_exe(fake).wsl_program(), "wsl.exe");
    // Holds for a build without _WIN32, where for_this_platform picks the native mode.
    EXPECT_EQ(WslRunner::for_this_platform(fake).mode(), WslMode::native);
}

// The flag suffix in "A/p" is kept as part of the current value. The byte 0xFF never occurs in
// UTF-8, so the last value is dropped whole and, as with an unset or empty one, no leading colon
// remains.
TEST(Wslenv, JoinsNamesToTheCurrentValue) {
    EXPECT_EQ(extend_wslenv("A/p", {"HARBOR_PASSWORD"}), "A/p:HARBOR_PASSWORD");
    EXPECT_EQ(extend_wslenv(std::nullopt, {"HARBOR_PASSWORD"}), "HARBOR_PASSWORD");
    EXPECT_EQ(extend_wslenv("", {"A", "B"}), "A:B");
    EXPECT_EQ(extend_wslenv("bad\xff", {"HARBOR_PASSWORD"}), "HARBOR_PASSWORD");
}

// The same environment, with WSLENV set, is given to both modes, so the missing entry in the
// native command comes from the mode and not from an empty input.
TEST(Wslenv, OnlyTheWslExeModeSharesVariables) {
    FakeProcessRunner fake;
    const base::Environment environment{{"WSLENV", "A/p"}};
    auto through = WslRunner::through_wsl_exe(fake);
    auto command = through.bash_command("true");
    through.share_variables(command, {"HARBOR_PASSWORD"}, environment);
    EXPECT_EQ(command.env.at("WSLENV"), "A/p:HARBOR_PASSWORD");

    auto native = WslRunner::native(fake).bash_command("true");
    WslRunner::native(fake).share_variables(native, {"HARBOR_PASSWORD"}, environment);
    EXPECT_FALSE(native.env.contains("WSLENV"));
}

TEST(ToWslPath, HandsThePathOverAsOneArgumentWithBackslashesDoubled) {
    FakeProcessRunner fake;
    // The answer ends in CR LF and has a space inside; only the line end may be trimmed. In the
    // literals below, two backslashes stand for one in the path and four for the doubled pair that
    // wslpath receives.
    fake.answer_exit(0, "/mnt/c/Users/op x/caf\xC3\xA9\r\n");
    auto converted = to_wsl_path(WslRunner::through_wsl_exe(fake), "C:\\Users\\op x\\caf\xC3\xA9");
    ASSERT_TRUE(converted) << ssh::to_string(converted.error());
    EXPECT_EQ(*converted, "/mnt/c/Users/op x/caf\xC3\xA9");
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "wsl.exe");
    EXPECT_EQ(calls[0].args,
              (std::vector<std::string>{"-e", "wslpath", "-a", "-u", "C:\\\\Users\\\\op x\\\\caf\xC3\xA9"}));
}

TEST(ToWslPath, AnswersEachFailureWithItsText) {
    FakeProcessRunner fake;
    // The answers are queued in the order of the expected texts, one for each call: a command that
    // could not be run, a non-zero exit with padded error output, and a success that printed only
    // white space.
    fake.answer(std::unexpected(base::Error("No such file or directory (os error 2)")));
    fake.answer_exit(1, "", "  wslpath: C:\\nope: No such file or directory\n");
    fake.answer_exit(0, " \r\n");
    auto runner = WslRunner::through_wsl_exe(fake);
    const std::vector<std::string> expected = {
        "ssh-agent error: wslpath: No such file or directory (os error 2)",
        "ssh-agent error: wslpath failed: wslpath: C:\\nope: No such file or directory",
        "ssh-agent error: wslpath returned an empty path",
    };
    for (const auto& text : expected) {
        auto converted = to_wsl_path(runner, "C:\\nope");
        ASSERT_FALSE(converted);
        EXPECT_EQ(ssh::to_string(converted.error()), text);
    }
}

// Through a stand-in wsl.exe found on PATH, as a real child process: the
// path arrives as one argument with its backslashes doubled, and the
// stand-in wslpath's CR LF is trimmed away.
TEST(ToWslPath, RunsTheStandInWslExeOnPath) {
    auto dir = base::TempDir::create_in_system_temp("wsl-path-test-");
    ASSERT_TRUE(dir);
    auto script = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir->path() / name) << text;
        std::filesystem::permissions(dir->path() / name, std::filesystem::perms::owner_all);
    };
    // Insists on "-e" as the first argument, drops it and runs the rest. Quoting "$@" keeps each
    // argument whole, so a path with a space is not split here.
    script("wsl.exe", "#!/bin/sh\n[ \"$1\" = -e ] || exit 2\nshift\nexec \"$@\"\n");
    // The count of 3 fails the script if "op x" arrives as two words. The angle brackets mark
    // where the argument begins and ends, so stray characters at either end would show.
    script("wslpath", "#!/bin/sh\n[ \"$1 $2 $#\" = '-a -u 3' ] || exit 3\nprintf '/mnt/c<%s>\\r\\n' \"$3\"\n");

    class OnPath final : public base::ProcessRunner {
    public:
        explicit OnPath(std::string path) : path_(std::move(path)) {}
        base::Result<base::ProcessOutput> run(const base::Command& command) override {
            base::Command changed = command;
            changed.env["PATH"] = path_;
            return base::real_process_runner().run(changed);
        }
        std::string path_;
    } on_path(dir->path().string() + ":/usr/bin:/bin");

    auto converted = to_wsl_path(WslRunner::through_wsl_exe(on_path), "C:\\Users\\op x\\it's");
    ASSERT_TRUE(converted) << ssh::to_string(converted.error());
    EXPECT_EQ(*converted, "/mnt/c<C:\\\\Users\\\\op x\\\\it's>");
}

// An absolute path comes back unchanged and a relative one is joined to the current directory.
// Neither file has to exist, and the empty call list proves that no process was asked for.
TEST(ToWslPath, NativePathsConvertToThemselves) {
    FakeProcessRunner fake;
    auto runner = WslRunner::native(fake);
    EXPECT_EQ(to_wsl_path(runner, "/var/lib/state/hosts.ini").value(), "/var/lib/state/hosts.ini");
    EXPECT_EQ(to_wsl_path(runner, "relative/play").value(),
              (std::filesystem::current_path() / "relative/play").string());
    EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace installer_commons::remote::wsl
