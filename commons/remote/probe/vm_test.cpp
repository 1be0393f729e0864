// Reading the probe command's result: every way the output can look, and the
// exact text the operator sees for each failure.

#include "commons/remote/probe/vm.h"

#include "commons/base/log.h"
#include "commons/base/process.h"

#include <gtest/gtest.h>

namespace installer_commons::remote::probe {
namespace {

// The log target that the warning must carry. It is a fixed string and does not follow the C++
// namespace, so renaming code must not change it.
constexpr std::string_view probe_target = "installer_commons::installer::utils::vm_cluster::vm";

// Throws on text that does not parse, so a mistyped address in a test is not taken for a failure
// of the code under test.
SocketAddress address(std::string_view text) {
    auto parsed = SocketAddress::parse(text);
    if (!parsed) throw std::runtime_error("bad address in test");
    return *parsed;
}

// The defaults describe a successful command. An absent status means that the command ended
// without one, which the messages show as "exit None".
ssh::ExecOutput printed(std::string stdout_text, std::optional<std::uint32_t> status = 0,
                        std::string stderr_text = {}) {
    return ssh::ExecOutput{status, std::move(stdout_text), std::move(stderr_text)};
}

// Compares with a second, raw copy of the command, in which the backslashes stand as the shell
// receives them. A wanted change has to be made in both places.
TEST(ResourceCommand, IsTheFixedLine) {
    EXPECT_EQ(
        resource_command,
        R"(nproc; awk '/MemAvailable/{print $2}' /proc/meminfo; df -B1 | awk 'NR>1 && $1~/^\/dev\// && !seen[$1]++ {sum+=$4} END{printf "%.0f\n", sum}')");
}

// mawk prints large sums in exponent form unless told otherwise: the command
// must give exact bytes for a disk of terabytes and 0 for no /dev/ rows.
TEST(ResourceCommand, PrintsExactLargeSumsAndZero) {
    // Takes the tail of the real command from its second awk on, so the test runs the shipped
    // program with a made-up table in place of df's output.
    auto awk = std::string(resource_command.substr(resource_command.find("awk 'NR>1")));
    auto command = [&](std::string table) {
        // After the script, "sh" becomes $0 and the table $1, so the table reaches awk without
        // being read as shell code. The $1 inside the awk program is in single quotes and stays
        // awk's first column.
        base::Command c{.program = "sh", .args = {"-c", "printf '%s' \"$1\" | " + awk, "sh", std::move(table)}};
        auto ran = base::real_process_runner().run(c);
        return ran ? ran->standard_output : "<failed>";
    };
    // /dev/sda1 is mounted twice but counted once, and tmpfs is not under /dev/: 5497558138880 +
    // 79268855808 = 5576826994688.
    EXPECT_EQ(command("Filesystem 1B-blocks Used Available Use% Mounted\n"
                      "/dev/sda1 9 9 5497558138880 1% /\n/dev/sda1 9 9 5497558138880 1% /again\n"
                      "/dev/sdb 9 9 79268855808 1% /data\ntmpfs 9 9 4096 1% /run\n"),
              "5576826994688\n");
    // No row adds to the sum, and awk formats the unset variable as 0, so the third line is still
    // a number.
    EXPECT_EQ(command("Filesystem 1B-blocks Used Available Use% Mounted\ntmpfs 9 9 4096 1% /run\n"), "0\n");
}

TEST(ResourcesFromOutput, ReadsNumbersInEveryLayout) {
    struct Case {
        std::string output;
        VmResources expected;
    };
    // Memory arrives in kB and is divided by 1024, storage arrives in bytes and is divided by
    // 1048576: 16384000 / 1024 = 16000 and 107374182400 / 1048576 = 102400. The last case feeds
    // the largest 64-bit value, which must be accepted and rounded down without overflow.
    const std::vector<Case> cases = {
        {"8\n16384000\n107374182400\n", {8, 16000, 102400}},
        {"4\r\n2048\r\n1048576\r\n", {4, 2, 1}},            // CR LF line ends
        {"\n\n  4 \n\t2048\t\n 1048576  \n\n", {4, 2, 1}},  // blank lines and spaces around
        {"+8\n2048\n0\n", {8, 2, 0}},                       // a leading plus
        {"2\n4096\n1048576\nextra\nmore\n", {2, 4, 1}},     // lines past the third are ignored
        {"1\n1023\n1048575\n", {1, 0, 0}},                  // below one MiB rounds down to 0
        {"384\n2048\n1048576\n", {384, 2, 1}},              // a two-socket server
        {"1\n18446744073709551615\n18446744073709551615\n", {1, 18014398509481983, 17592186044415}},
    };
    for (const auto& c : cases) {
        auto result = resources_from_output(address("192.0.2.7:22"), printed(c.output));
        ASSERT_TRUE(result) << c.output << " -> " << result.error().message();
        EXPECT_EQ(*result, c.expected) << c.output;
    }
}

TEST(ResourcesFromOutput, AnswersTheOperatorTextForEveryFailure) {
    struct Case {
        ssh::ExecOutput output;
        std::string message;
        // True where a number failed to parse and the error carries the reason beneath it; a
        // failed command or a wrong line count has none.
        bool has_cause;
    };
    const std::string a = "192.0.2.7:22";
    // A failed command is reported before its output is looked at, as the case with "8" and no
    // status shows. 4294967296 is one more than 32 bits hold and 18446744073709551616 one more
    // than 64 bits hold, so both must be refused, not wrapped. A byte that is not valid UTF-8
    // becomes the replacement character.
    const std::vector<Case> cases = {
        {printed("", 1, "  boom\n"), "SSH command failed on 192.0.2.7:22 (exit Some(1)):   boom\\n", false},
        // The machine's text is escaped: it cannot forge a line or reach a terminal.
        {printed("", 1, "bad\n2026-12-14 INFO forged\x1b[2J"),
         "SSH command failed on 192.0.2.7:22 (exit Some(1)): bad\\n2026-12-14 INFO forged\\u{1b}[2J", false},
        {printed("8\n", std::nullopt, "killed"), "SSH command failed on 192.0.2.7:22 (exit None): killed", false},
        {printed("", 2, "bad \xff byte"), "SSH command failed on 192.0.2.7:22 (exit Some(2)): bad \xEF\xBF\xBD byte",
         false},
        {printed("4\n2048\n"), "Unexpected resource output from 192.0.2.7:22: expected 3 lines, got 2", false},
        {printed("4\n"), "Unexpected resource output from 192.0.2.7:22: expected 3 lines, got 1", false},
        {printed(" \n\r\n"), "Unexpected resource output from 192.0.2.7:22: expected 3 lines, got 0", false},
        {printed("many\n2048\n0\n"), "Failed to parse CPU core count", true},
        {printed("-4\n2048\n0\n"), "Failed to parse CPU core count", true},
        {printed("4294967296\n2048\n0\n"), "Failed to parse CPU core count", true},
        {printed("4\n\n2048\n0\n"), "Failed to parse available memory", true},  // the blank line is parsed
        {printed("4\n18446744073709551616\n0\n"), "Failed to parse available memory", true},
        {printed("4\n2048\n1e9\n"), "Failed to parse available disk space", true},
        {printed("4\n2048\n+\n"), "Failed to parse available disk space", true},
    };
    for (const auto& c : cases) {
        auto result = resources_from_output(address(a), c.output);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(!result.error().causes().empty(), c.has_cause) << c.message;
    }
}

// Only a failed command is logged; output that does not parse is the
// caller's to show.
TEST(ResourcesFromOutput, WarnsOnlyForAFailedCommand) {
    base::log::CaptureSink capture;
    (void)resources_from_output(address("[2001:db8::1]:2222"), printed("", 3, "  no df here \n"));
    (void)resources_from_output(address("[2001:db8::1]:2222"), printed("x\n1\n2\n"));
    (void)resources_from_output(address("[2001:db8::1]:2222"), printed("1\n"));
    auto records = capture.records();
    // Three failing calls leave one record: the unreadable number and the missing lines add none.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, base::log::Level::warn);
    EXPECT_EQ(records[0].target, probe_target);
    // The log record drops the blanks and the newline around the machine's text, while the message
    // for the operator keeps them in escaped form.
    EXPECT_EQ(records[0].text, "SSH command on [2001:db8::1]:2222 failed (exit Some(3)): no df here");
}

TEST(VmResources, SerialisesWithTheKeysInOrder) {
    // 300 does not fit in a byte and would come out as 44 if the count were narrowed. A zero is
    // written out, not left away.
    EXPECT_EQ(to_json_text({300, 15872, 0}), R"({"cpu":300,"memory_mb":15872,"storage_mb":0})");
}

TEST(SocketAddress, ParsesAndPrintsTheStandardForms) {
    struct Case {
        std::string text;
        // Absent where parsing must fail; `ip` is then not compared.
        std::optional<std::string> printed;
        std::string ip;
    };
    // IPv6 needs brackets, since in "::1:22" the port cannot be told from the address. Host names
    // are refused, not looked up, and 65536 is one past the highest port.
    const std::vector<Case> cases = {
        {"127.0.0.1:22", "127.0.0.1:22", "127.0.0.1"},
        {"[::1]:2222", "[::1]:2222", "::1"},
        {"[2001:DB8:0:0::1]:22", "[2001:db8::1]:22", "2001:db8::1"},
        {"[fe80::1%eth0]:22", "[fe80::1]:22", "fe80::1"},  // the scope is not carried over
        {"127.0.0.1", std::nullopt, ""},
        {"::1:22", std::nullopt, ""},
        {"host.example:22", std::nullopt, ""},
        {"127.0.0.1:65536", std::nullopt, ""},
        {"127.0.0.1:", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto parsed = SocketAddress::parse(c.text);
        ASSERT_EQ(parsed.has_value(), c.printed.has_value()) << c.text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->to_string(), *c.printed);
        EXPECT_EQ(parsed->ip(), c.ip);
    }
    // Two spellings of one address must compare equal, or the result map would hold the same
    // machine twice.
    EXPECT_EQ(*SocketAddress::parse("[::1]:22"), *SocketAddress::parse("[0::1]:22"));
    EXPECT_LT(*SocketAddress::parse("127.0.0.2:22"), *SocketAddress::parse("127.0.0.10:22"));
}

}  // namespace
}  // namespace installer_commons::remote::probe
