// The whole wizard in the real window, Welcome to "Installation complete",
// under Xvfb: the shipped program runs with an install world's environment
// (three control-plane nodes and two workers over SSH, the stand-in tools,
// cluster and catalog) and a real SMTP server on loopback, and the test works
// it as an operator with a keyboard would, with a picture of every step.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/install_world.h"
#include "tests/support/smtp_server_fixture.h"
#include "tests/support/test_files.h"
#include "ui/testing/native_window.h"

namespace installer_ui_lib {
namespace {

using installer_tests::InstallWorld;
using namespace std::chrono_literals;
using testing::AccessibleNode;
using testing::button;
using testing::field;
using testing::field_in;
using testing::role_and_name;
using testing::role_and_name_prefix;
using testing::Target;
using Clock = std::chrono::steady_clock;

class NativeWizard : public testing::NativeWindowTest {};

TEST_F(NativeWizard, AnOperatorWalksFromWelcomeToInstallationComplete) {
    auto started_world = InstallWorld::start(2, {.control_plane = 3, .workers = 2});
    ASSERT_TRUE(started_world.has_value()) << started_world.error().chained_text();
    auto& world = **started_world;
    auto smtp = installer_tests::SmtpServerFixture::start({});
    ASSERT_TRUE(smtp.has_value()) << smtp.error().chained_text();

    // The installer as scripts/run starts it, with the world's environment:
    // its tools first on PATH, its catalog, home and state folder.
    auto overrides = world.environment();
    // The wizard's texts below are its English ones.
    overrides["LANGUAGE"] = "en";
    overrides["LC_ALL"] = "C.UTF-8";
    auto removed = InstallWorld::removed_environment();
    // GTK would then publish no accessibility tree.
    removed.push_back("NO_AT_BRIDGE");
    const testing::Environment environment(overrides, removed);
    auto started = start_program(environment);
    ASSERT_TRUE(started.has_value()) << started.error();
    auto& program = (*started)->child;
    auto& wizard = *(*started)->window;
    const Target next = button("Next");

    // Welcome: the terms accepted, telemetry left off (the shipped program
    // would post to its built-in address).
    ASSERT_TRUE(wizard.heading("Welcome to the Vantorel Installer"));
    ASSERT_TRUE(wizard.set_checked({"the terms", role_and_name_prefix(ATSPI_ROLE_CHECK_BOX, "I accept the")}, true));
    ASSERT_TRUE(wizard.set_checked({"the telemetry opt-in", role_and_name_prefix(ATSPI_ROLE_CHECK_BOX, "Help improve")},
                                   false));
    // Named by its own words, not by the opt-in's sentence around it.
    ASSERT_TRUE(wizard.shows(button("Learn more")));
    ASSERT_TRUE(wizard.picture("wizard-1-welcome"));
    ASSERT_TRUE(wizard.press(next));

    // Apps: every module of the world's catalog.
    ASSERT_TRUE(wizard.heading("Select Apps"));
    ASSERT_TRUE(wizard.tick_all(std::regex("Module \\d+")));
    ASSERT_TRUE(wizard.picture("wizard-2-apps"));
    ASSERT_TRUE(wizard.press(next));

    // Infrastructure: the world's machines, reached over SSH with its key.
    ASSERT_TRUE(wizard.heading("Infrastructure"));
    ASSERT_TRUE(wizard.fill(field("SSH user"), world.node(0).user()));
    ASSERT_TRUE(wizard.fill(field("Private key path"), world.private_key().string()));
    ASSERT_TRUE(wizard.fill(field("SSH port"), std::to_string(world.node(0).port())));
    ASSERT_TRUE(wizard.picture("wizard-3-infrastructure-credentials"));
    const std::vector<std::pair<std::string, std::vector<std::size_t>>> groups = {
        {"Control Plane Virtual Machines", {0, 1, 2}}, {"Worker Virtual Machines", {3, 4}}};
    for (const auto& [card, nodes] : groups) {
        for (std::size_t row = 0; row < nodes.size(); ++row) {
            const Target address = field_in(card, "Address " + std::to_string(row + 1));
            if (!wizard.shows(address, 2s)) {
                const Target add{"the button 'Add VM' of '" + card + "'",
                                 role_and_name(ATSPI_ROLE_PUSH_BUTTON, "Add VM"),
                                 role_and_name(ATSPI_ROLE_LANDMARK, card)};
                ASSERT_TRUE(wizard.press(add));
            }
            ASSERT_TRUE(wizard.fill(address, world.node(nodes[row]).address()));
        }
    }
    ASSERT_TRUE(wizard.picture("wizard-3-infrastructure-machines"));
    ASSERT_TRUE(wizard.press(next));

    // Configuration: a DNS-01 certificate (no check against the outside)
    // and the SMTP server on loopback, which the step's check reaches.
    ASSERT_TRUE(wizard.heading("Configuration", 120s));
    ASSERT_TRUE(wizard.set_checked(
        {"the DNS method", role_and_name_prefix(ATSPI_ROLE_RADIO_BUTTON, "Automatic with DNS provider")}, true));
    using Answers = std::vector<std::pair<std::string, std::string>>;
    const Answers certificate = {
        {"Deployment domain", "platform.example.test"},
        {"Email for certificate notices", "certs@example.test"},
        {"API token", "cf-token"},
    };
    for (const auto& [label, value] : certificate) ASSERT_TRUE(wizard.fill(field(label), value));
    ASSERT_TRUE(wizard.picture("wizard-4-configuration-certificate"));
    const Answers mail_and_admin = {
        {"SMTP host", "localhost"},
        {"Port", std::to_string(smtp->port())},
        {"From email address", "noreply@example.test"},
        {"First name", "Ada"},
        {"Last name", "Admin"},
        {"Email", "ada@example.test"},
        {"Username", "admin"},
    };
    for (const auto& [label, value] : mail_and_admin) ASSERT_TRUE(wizard.fill(field(label), value));
    ASSERT_TRUE(wizard.picture("wizard-4-configuration-mail-and-admin"));
    ASSERT_TRUE(wizard.press(next));

    // Review, then the installation. The playbook is held while the run's
    // progress is pictured, then lets it go on.
    ASSERT_TRUE(wizard.heading("Review & Install", 120s));
    ASSERT_TRUE(wizard.picture("wizard-5-review"));
    world.hold_playbook(true);
    ASSERT_TRUE(wizard.press(button("Install")));
    const Target progress{"the installation's progress bar",
                          [](const AccessibleNode& node) { return node.role == ATSPI_ROLE_PROGRESS_BAR; }};
    ASSERT_TRUE(wizard.shows(progress, 60s));
    for (auto deadline = Clock::now() + 120s;
         !world.playbook_started() && Clock::now() < deadline && program.running();)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(world.playbook_started()) << "the installation never reached the cluster's playbook ("
                                          << program.how_it_ended() << "); the program's output:\n"
                                          << installer_tests::read_file((*started)->log);
    ASSERT_TRUE(wizard.picture("wizard-6-installing"));
    world.hold_playbook(false);

    ASSERT_TRUE(wizard.heading("Installation complete", 300s));
    ASSERT_TRUE(wizard.shows({"the platform's address", role_and_name(ATSPI_ROLE_LINK, "platform.example.test")}));
    ASSERT_TRUE(wizard.picture("wizard-7-installation-complete"));
    // The run went through the world: its cluster's kubeconfig is merged
    // into the operator's, after one playbook run.
    EXPECT_EQ(world.playbook_runs(), 1);
    EXPECT_TRUE(std::filesystem::exists(world.home() / ".kube" / "config"));

    wizard.close();
    const auto status = program.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << "the program did not end after its window was closed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "exit status " << *status;
}

}  // namespace
}  // namespace installer_ui_lib
