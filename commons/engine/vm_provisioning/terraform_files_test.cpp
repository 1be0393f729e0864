// The generated Terraform files: the variables file's exact layout, string
// escaping, and, with the real terraform binary (offline), that the constant
// files are formatted as Terraform formats them and that the files together
// give Terraform the configured values and each machine its list's role.

#include "commons/engine/vm_provisioning/terraform_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commons/base/files.h"
#include "commons/base/process.h"
#include "commons/engine/vm_provisioning/virtuozzo_provider.h"
#include "tests/support/requirements.h"
#include "tests/support/test_files.h"

namespace installer_commons::engine::vm_provisioning {
namespace {

using installer_tests::write_file;
using testing::HasSubstr;
using namespace std::string_view_literals;

// A complete account on which the tests build. The password text appears in no other field, so
// finding it in a generated file means the password itself was written there.
config::OpenStackConfig openstack_account() {
    config::OpenStackConfig openstack;
    openstack.auth_url = "https://identity.example.test:5000/v3";
    openstack.username = "operator";
    openstack.password = base::SecretText("cloud-password-1");
    openstack.domain_name = "Default";
    openstack.tenant_name = "platform";
    openstack.network_name = "private";
    // Parsed from upper case, while the layout test expects the same digits in lower case, so the
    // file carries the normalised form. The parse result is dereferenced unchecked, which needs
    // the literal to be well formed.
    openstack.network_uuid = *base::Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    openstack.image_uuid = *base::Uuid::parse("11111111-2222-3333-4444-555555555555");
    return openstack;
}

// The comparison is byte for byte, spaces included: the first line starts at column 0, each later
// one after twelve spaces, and twelve more follow the last line feed. A default VMConfig supplies
// the counts 3 and 2, the flavors and the prefix "k8s", and that prefix also ends the keypair
// name, "installer-keypair-k8s".
TEST(TfvarsText, KeepsTheFixedLayoutWithoutThePassword) {
    const std::string expected =
        "openstack_auth_url  = \"https://identity.example.test:5000/v3\"\n"
        "            openstack_username   = \"operator\"\n"
        "            openstack_domain     = \"Default\"\n"
        "            openstack_tenant     = \"platform\"\n"
        "            network_name         = \"private\"\n"
        "            network_uuid         = \"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\"\n"
        "            image_uuid           = \"11111111-2222-3333-4444-555555555555\"\n"
        "            master_count         = 3\n"
        "            worker_count         = 2\n"
        "            master_flavor        = \"va-2-8\"\n"
        "            worker_flavor        = \"va-8-16\"\n"
        "            ssh_public_key       = \"ssh-ed25519 AAAAC3Nza operator@desk\"\n"
        "            keypair_name         = \"installer-keypair-k8s\"\n"
        "            vm_name_prefix         = \"k8s\"\n"
        "            ";
    auto text = tfvars_text(openstack_account(), config::VMConfig{}, "ssh-ed25519 AAAAC3Nza operator@desk");
    EXPECT_EQ(text, expected);
    // The equality above already implies both checks. Kept apart, they still fail if the expected
    // layout is one day updated together with a password line.
    EXPECT_THAT(text, testing::Not(HasSubstr("cloud-password-1")));
    EXPECT_THAT(text, testing::Not(HasSubstr("openstack_password")));
}

TEST(HclQuote, EscapesWhatTerraformWouldReadOtherwise) {
    struct Case {
        std::string_view text;
        std::string_view quoted;
    };
    // In the last case the first "$" is followed by another "$" and stays single, while the second
    // opens "${" and is doubled, so "$${" becomes "$$${". The null case needs the sv suffix, as a
    // plain literal would end at the null byte, and it is split after \x07 because the "de" of
    // "del" would otherwise be read as further hex digits.
    const Case cases[] = {
        {"", R"("")"},
        {"plain text ü", R"("plain text ü")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\keys\id)", R"("C:\\keys\\id")"},
        // A key of several lines: each line feed once escaped, no doubled backslash.
        {"line one\nline two", R"("line one\nline two")"},
        {"tab\tcarriage\r", R"("tab\tcarriage\r")"},
        {"nul\0bell\x07"
         "del\x7f"sv,
         R"("nul\u0000bell\u0007del\u007F")"},
        {"${var.secret}", R"("$${var.secret}")"},
        {"%{ if true }x%{ endif }", R"("%%{ if true }x%%{ endif }")"},
        {"$x % {y} $", R"("$x % {y} $")"},
        {"$${", R"("$$${")"},
    };
    for (const auto& c : cases) EXPECT_EQ(hcl_quote(c.text), c.quoted) << c.text;
}

// The real terraform, when this machine has it: formatting and evaluation
// need no network as long as no provider is downloaded.
class RealTerraformTest : public testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each one gets its own folder and no
    // Terraform state passes from one test to another.
    void SetUp() override {
        INSTALLER_REQUIRE_PROGRAM("terraform");
        auto dir = base::TempDir::create_in_system_temp("terraform-files-test-");
        ASSERT_TRUE(dir);
        dir_.emplace(std::move(*dir));
    }

    // Runs one Terraform command in the test's folder, where Terraform finds the .tf files,
    // terraform.tfvars and its state by itself. Failures are recorded without ending the test: a
    // command that could not be run yields an empty output, and one that exits with an error still
    // returns what it printed, so callers check the output they depend on.
    base::ProcessOutput terraform(std::vector<std::string> args, std::map<std::string, base::SecretText> secrets = {}) {
        base::Command command{.program = "terraform", .args = std::move(args)};
        command.working_dir = dir_->path();
        command.secret_env = std::move(secrets);
        // No user settings or plugin caches of the machine take part.
        command.env = {{"TF_CLI_CONFIG_FILE", "/dev/null"}, {"TF_IN_AUTOMATION", "1"}, {"CHECKPOINT_DISABLE", "1"}};
        command.time_limit = std::chrono::seconds(60);
        auto output = base::real_process_runner().run(command);
        EXPECT_TRUE(output) << (output ? "" : output.error().message());
        if (!output) return {};
        EXPECT_TRUE(output->success()) << "terraform " << command.args.front() << ":\n"
                                       << output->standard_output << output->standard_error;
        return std::move(*output);
    }

    // Empty until SetUp has made the folder: creating it can fail, and ASSERT_TRUE cannot be used
    // in a constructor.
    std::optional<base::TempDir> dir_;
};

TEST_F(RealTerraformTest, ConstantFilesAreFormattedAsTerraformFormatsThem) {
    write_file(dir_->path() / "main.tf", main_tf);
    write_file(dir_->path() / "variables.tf", variables_tf);
    write_file(dir_->path() / "outputs.tf", outputs_tf);
    // With -check Terraform rewrites nothing and exits with an error if a file is formatted
    // differently, which the helper reports. The -diff option prints the difference, so the empty
    // output expected below shows the offending lines when it fails. No init is needed for fmt.
    auto output = terraform({"fmt", "-check", "-diff"});
    EXPECT_EQ(output.standard_output, "");
}

// The machines' part of main.tf with the cloud's instances replaced by
// Terraform's built-in data resource, which carries a name and an address
// the same way, so the locals and outputs.tf run unchanged on real Terraform.
std::string offline_cluster_config() {
    auto main = std::string(main_tf);
    // The cut runs from the locals up to the keypair resource, leaving out whatever surrounds them
    // in main_tf. It relies on both markers being there in this order, so renaming the keypair
    // resource there means changing the marker here.
    auto locals_at = main.find("locals {");
    auto locals_end = main.find("resource \"openstack_compute_keypair_v2\"");
    std::string config = std::string(variables_tf) + main.substr(locals_at, locals_end - locals_at);
    config +=
        "resource \"terraform_data\" \"vms\" {\n"
        "  for_each = local.vms\n"
        "  input = {\n"
        "    name         = each.value.name\n"
        "    access_ip_v4 = \"10.0.0.${index(keys(local.vms), each.key) + 10}\"\n"
        "  }\n"
        "}\n\n"
        "output \"given\" {\n"
        "  value = [var.openstack_auth_url, var.openstack_username, var.openstack_domain, var.openstack_tenant,\n"
        "    var.network_name, var.network_uuid, var.image_uuid, var.master_flavor, var.worker_flavor,\n"
        "    var.ssh_public_key, var.keypair_name, var.vm_name_prefix, nonsensitive(var.openstack_password)]\n"
        "}\n\n";
    auto outputs = std::string(outputs_tf);
    // terraform_data exposes what it was given under "output", hence the extra step in the last
    // two replacements.
    for (auto [from, to] :
         {std::pair<std::string_view, std::string_view>{"openstack_compute_instance_v2.vms", "terraform_data.vms"},
          {"vm.name", "vm.output.name"},
          {"vm.access_ip_v4", "vm.output.access_ip_v4"}}) {
        // The search resumes behind the inserted text, so a replacement is never scanned again.
        for (auto at = outputs.find(from); at != std::string::npos; at = outputs.find(from, at + to.size())) {
            outputs.replace(at, from.size(), to);
        }
    }
    return config + outputs;
}

TEST_F(RealTerraformTest, TerraformReadsTheValuesAndRolesFollowTheLists) {
    auto openstack = openstack_account();
    // These values hold what HCL could misread: quotes, a backslash, both template openers, a tab,
    // line feeds and a control character. They must come back from Terraform unchanged, which
    // checks hcl_quote against the real parser and not just against expected text.
    openstack.username = R"(o"p\er ${ator} %{x})";
    openstack.tenant_name = "tenant\twith\ncontrol \x01 characters";
    config::VMConfig vm_config{.master_count = 1,
                               .worker_count = 2,
                               .master_flavor = "m.$${odd}",
                               .worker_flavor = "w.large",
                               // A prefix naming "master" must not make workers masters.
                               .vm_name_prefix = "master"};
    const std::string public_key = "ssh-ed25519 AAAA first line\nsecond \\ line";
    write_file(dir_->path() / "main.tf", offline_cluster_config());
    write_file(dir_->path() / "terraform.tfvars", tfvars_text(openstack, vm_config, public_key));

    // The order matters: init prepares the folder, apply evaluates the configuration and stores
    // the outputs in the state, and output reads them back from there. The terraform_data provider
    // is built into Terraform, so nothing is downloaded.
    terraform({"init", "-input=false"});
    // The password travels as a TF_VAR_ variable, as it is absent from the variables file.
    // Terraform takes such a value literally for a string variable, so it is passed unescaped.
    terraform({"apply", "-auto-approve", "-input=false"},
              {{"TF_VAR_openstack_password", base::SecretText("pa\"ss ${word}")}});
    auto output = terraform({"output", "-json"});

    // Parsing without exceptions gives a discarded value for malformed text, so the assertion can
    // show what Terraform printed.
    auto document = nlohmann::json::parse(output.standard_output, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << output.standard_output;
    // The expected values follow the order of the "given" list in offline_cluster_config; a
    // variable added there needs its place here.
    EXPECT_EQ(document["given"]["value"],
              nlohmann::json({openstack.auth_url, openstack.username, openstack.domain_name, openstack.tenant_name,
                              openstack.network_name, openstack.network_uuid.to_string(),
                              openstack.image_uuid.to_string(), vm_config.master_flavor, vm_config.worker_flavor,
                              public_key, "installer-keypair-master", "master", "pa\"ss ${word}"}));
    EXPECT_EQ(document["master_ips"]["value"], nlohmann::json({"10.0.0.10"}));
    EXPECT_EQ(document["worker_ips"]["value"], nlohmann::json({"10.0.0.11", "10.0.0.12"}));

    // The provider's own reader gets the real output, so the shape outputs_tf produces and the
    // shape read_all_vms accepts are checked against each other.
    auto vms = read_all_vms(output.standard_output);
    ASSERT_TRUE(vms) << vms.error().message();
    EXPECT_EQ(*vms, (std::vector<store::ProvisionedVM>{{"master-master-0", "10.0.0.10", store::VMRole::master},
                                                       {"master-worker-0", "10.0.0.11", store::VMRole::worker},
                                                       {"master-worker-1", "10.0.0.12", store::VMRole::worker}}));
}

}  // namespace
}  // namespace installer_commons::engine::vm_provisioning
