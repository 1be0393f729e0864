// The embedded playbook's downloads of the mergerfs package (on a worker) and
// the Longhorn CLI (for the preflight), run for real by ansible-playbook on
// this machine through a local connection against a stand-in release site
// over HTTPS. Whatever would change the machine is a stand-in: dpkg and
// apt-get first on PATH, kubectl through the playbook's variable, and the
// served "CLI" is a script that only prints. The release address and the pins
// come in as extra variables, as a test is the only caller that sets them.

#include "commons/engine/kubernetes_provisioning/embedded_playbook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "commons/base/files.h"
#include "commons/base/hashing.h"
#include "commons/base/process.h"
#include "tests/support/release_server_fixture.h"
#include "tests/support/requirements.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_files.h"

namespace installer_commons::engine::kubernetes_provisioning {
namespace {

using installer_tests::read_file;
using installer_tests::ReleaseFile;
using installer_tests::ReleaseServerFixture;
using installer_tests::write_file;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

constexpr std::string_view mergerfs_release = "/trapexit/mergerfs/releases/download/2.40.2";
constexpr std::string_view mergerfs_deb_name = "mergerfs_2.40.2.ubuntu-jammy_amd64.deb";
constexpr std::string_view longhorn_release = "/longhorn/cli/releases/download/v1.9.0";
constexpr std::string_view longhornctl_name = "longhornctl-linux-amd64";

constexpr std::string_view mergerfs_body = "!<arch>\nstands in for the mergerfs package\n";
// Prints what it was asked and the kubeconfig it was given, as the real tool
// prints its checks.
constexpr std::string_view longhornctl_body =
    "#!/bin/sh\n"
    "echo \"preflight checked: $* with $KUBECONFIG\"\n"
    "echo 'iscsi_tcp is not loaded' >&2\n";

const std::string wrong_digest(64, 'e');

enum class Download { mergerfs, longhornctl };

struct DownloadCase {
    const char* name;
    Download download;
    // The checksum file the release publishes beside the file, or none (the
    // release answers 404). "{digest}" stands for the file's real digest.
    std::optional<std::string> published;
    // A digest pinned through the playbook's variable; empty: none.
    std::string pinned{};
    // The release file answers with a redirect to plain http.
    bool redirect_to_http = false;
    bool succeeds;
    // In the run's log.
    std::string expected;
};

// Names the case in test listings rather than its bytes.
void PrintTo(const DownloadCase& c, std::ostream* out) { *out << c.name; }

std::string with_digest(std::string text, const std::string& digest) {
    for (auto at = text.find("{digest}"); at != std::string::npos; at = text.find("{digest}"))
        text.replace(at, 8, digest);
    return text;
}

const std::string matches_published = "it matches the checksum published with its release";
const std::string no_checksum_note = "its release publishes no checksum, compare this digest with the publisher's";

const DownloadCase download_cases[] = {
    {.name = "MergerfsMatchingPublishedChecksum",
     .download = Download::mergerfs,
     .published = "{digest}  mergerfs_2.40.2.ubuntu-jammy_amd64.deb\n",
     .succeeds = true,
     .expected =
         "Downloaded mergerfs_2.40.2.ubuntu-jammy_amd64.deb with SHA-256 {digest}: " + matches_published + "\""},
    {.name = "MergerfsNoPublishedChecksum",
     .download = Download::mergerfs,
     .published = std::nullopt,
     .succeeds = true,
     .expected = "Downloaded mergerfs_2.40.2.ubuntu-jammy_amd64.deb with SHA-256 {digest}: " + no_checksum_note},
    {.name = "MergerfsWrongPublishedChecksum",
     .download = Download::mergerfs,
     .published = wrong_digest + "  mergerfs_2.40.2.ubuntu-jammy_amd64.deb\n",
     .succeeds = false,
     .expected = "The SHA-256 digest of mergerfs_2.40.2.ubuntu-jammy_amd64.deb ({digest}) does not match the checksum "
                 "published with its release (" +
                 wrong_digest + ")"},
    {.name = "MergerfsPinMismatchWithoutPublishedChecksum",
     .download = Download::mergerfs,
     .published = std::nullopt,
     .pinned = wrong_digest,
     .succeeds = false,
     .expected = "The SHA-256 digest of mergerfs_2.40.2.ubuntu-jammy_amd64.deb ({digest}) does not match the pinned "
                 "digest (" +
                 wrong_digest + ")"},
    {.name = "MergerfsPinAndPublishedChecksumBothMatch",
     .download = Download::mergerfs,
     .published = "{digest} *mergerfs_2.40.2.ubuntu-jammy_amd64.deb\r\n",
     .pinned = "{digest}",
     .succeeds = true,
     .expected = matches_published + " and the pinned digest"},
    {.name = "LonghornctlBareDigestPublished",
     .download = Download::longhornctl,
     .published = "{digest}\n",
     .succeeds = true,
     .expected = "Downloaded longhornctl-linux-amd64 v1.9.0 with SHA-256 {digest}: " + matches_published},
    {.name = "LonghornctlChecksumListingPaths",
     .download = Download::longhornctl,
     .published = std::string(64, '0') + "  dist/longhornctl-linux-arm64\n{digest}  dist/longhornctl-linux-amd64\n",
     .succeeds = true,
     .expected = "{digest}: " + matches_published},
    {.name = "LonghornctlNoPublishedChecksum",
     .download = Download::longhornctl,
     .published = std::nullopt,
     .succeeds = true,
     .expected = "Downloaded longhornctl-linux-amd64 v1.9.0 with SHA-256 {digest}: " + no_checksum_note},
    {.name = "LonghornctlWrongPublishedChecksum",
     .download = Download::longhornctl,
     .published = wrong_digest + "  longhornctl-linux-amd64\n",
     .succeeds = false,
     .expected = "The SHA-256 digest of longhornctl-linux-amd64 v1.9.0 ({digest}) does not match the checksum "
                 "published with its release (" +
                 wrong_digest + ")"},
    {.name = "LonghornctlPinMismatchBesideMatchingChecksum",
     .download = Download::longhornctl,
     .published = "{digest}  longhornctl-linux-amd64\n",
     .pinned = wrong_digest,
     .succeeds = false,
     .expected = "The SHA-256 digest of longhornctl-linux-amd64 v1.9.0 ({digest}) does not match the pinned digest (" +
                 wrong_digest + ")"},
    {.name = "LonghornctlChecksumFileWithoutItsName",
     .download = Download::longhornctl,
     .published = "{digest}  longhornctl-darwin-amd64\n",
     .succeeds = false,
     .expected = "The checksum file published with longhornctl-linux-amd64 lists no SHA-256 digest for it"},
    {.name = "LonghornctlRedirectToPlainHttp",
     .download = Download::longhornctl,
     .published = std::nullopt,
     .redirect_to_http = true,
     .succeeds = false,
     .expected = "Protocol \\\"http\\\" not supported"},
};

class PlaybookReleaseDownloads : public testing::TestWithParam<DownloadCase> {
protected:
    void SetUp() override {
        program_ = base::find_program("ansible-playbook");
        INSTALLER_REQUIRE(program_, installer_tests::missing_program_message("ansible-playbook"));
        auto dir = base::TempDir::create_in_system_temp("playbook-downloads-");
        ASSERT_TRUE(dir);
        dir_.emplace(std::move(*dir));
        std::filesystem::create_directories(bin());
        std::filesystem::create_directories(node_temp());
        write_file(path("provision-cluster"), embedded_playbook());
        // One machine that is both the first master and a worker, reached
        // without SSH. Its interpreter is named: finding it would cost a
        // Python start and commands of its own before the first task. Its
        // modules are pipelined, handed to that Python on its standard
        // input: one shell a task, where a temporary folder would be made,
        // the module copied in, made executable, run and removed. The tasks
        // and what they run on the machine stay the same.
        write_file(path("hosts.ini"),
                   "[masters]\nnode-1 ansible_connection=local ansible_pipelining=true "
                   "ansible_python_interpreter=/usr/bin/python3\n"
                   "[workers]\nnode-1\n");
        // Ansible's main process looks for its workers' results every
        // millisecond by default, most of its CPU while a task runs; at
        // 50 ms a result waits no longer than a module takes to start.
        write_file(path("ansible.cfg"), "[defaults]\ninternal_poll_interval = 0.05\n");
        // No mergerfs installed, an amd64 machine.
        stand_in("dpkg", "case \"$1\" in --print-architecture) echo amd64 ;; esac\n");
        // Records its calls and keeps the package it was asked to install.
        stand_in("apt-get", "echo \"$*\" >> '" + path("apt-get.calls").string() +
                                "'\n"
                                "if [ \"$1\" = install ]; then for last; do :; done; cp \"$last\" '" +
                                path("installed.deb").string() + "'; fi\n");
        // A cluster without Longhorn whose one node is ready.
        stand_in("kubectl",
                 "case \"$*\" in\n"
                 "  'get namespace longhorn-system') echo 'namespaces \"longhorn-system\" not found' >&2; exit 1 ;;\n"
                 "  'get nodes --no-headers') echo 'node-1 Ready control-plane,master 5m v1.31.4+rke2r1' ;;\n"
                 "esac\n");
    }

    std::filesystem::path path(std::string_view name) const { return dir_->path() / name; }
    std::filesystem::path bin() const { return path("bin"); }
    // Where the node's private download folders go.
    std::filesystem::path node_temp() const { return path("node-tmp"); }

    void stand_in(const std::string& name, const std::string& script) const {
        write_file(bin() / name, "#!/bin/sh\n" + script);
        ::chmod((bin() / name).c_str(), 0755);
    }

    // Runs the tasks tagged `tags` of the embedded playbook with the extra
    // variables, trusting the release site's authority.
    base::ProcessOutput ansible(const std::string& tags, const nlohmann::json& extra_variables,
                                const ReleaseServerFixture& site) const {
        base::Command command;
        command.program = program_->string();
        command.args = {"-v", "-i",           path("hosts.ini").string(), "--tags",
                        tags, "--extra-vars", extra_variables.dump(),     path("provision-cluster").string()};
        command.env["PATH"] = bin().string() + ":" + installer_tests::process_path();
        command.env["CURL_CA_BUNDLE"] = site.ca_file().string();
        command.env["TMPDIR"] = node_temp().string();
        command.env["ANSIBLE_CONFIG"] = path("ansible.cfg").string();
        command.env["ANSIBLE_HOME"] = path("ansible").string();
        command.env["ANSIBLE_LOCAL_TEMP"] = path("ansible-local").string();
        command.env["ANSIBLE_REMOTE_TEMP"] = path("ansible-remote").string();
        command.env["ANSIBLE_GATHERING"] = "explicit";
        command.env["ANSIBLE_NOCOLOR"] = "1";
        command.time_limit = 240s;
        auto output = base::real_process_runner().run(command);
        EXPECT_TRUE(output) << output.error().message();
        EXPECT_FALSE(output && output->timed_out);
        return output.value_or(base::ProcessOutput{});
    }

    std::optional<std::filesystem::path> program_;
    std::optional<base::TempDir> dir_;
};

TEST_P(PlaybookReleaseDownloads, VerifiesWhatTheReleaseOffersAndLogsTheDigest) {
    const DownloadCase& c = GetParam();
    bool mergerfs = c.download == Download::mergerfs;
    std::string release(mergerfs ? mergerfs_release : longhorn_release);
    std::string name(mergerfs ? mergerfs_deb_name : longhornctl_name);
    std::string body(mergerfs ? mergerfs_body : longhornctl_body);
    std::string digest = base::sha256_hex(body);

    std::map<std::string, ReleaseFile> files;
    files[release + "/" + name] =
        c.redirect_to_http ? ReleaseFile{"", 302, "http://127.0.0.1:9/" + name} : ReleaseFile{body};
    if (c.published) files[release + "/" + name + ".sha256"] = ReleaseFile{with_digest(*c.published, digest)};
    auto site = ReleaseServerFixture::start(std::move(files));
    ASSERT_TRUE(site) << site.error().message();

    nlohmann::json extra_variables = {{"ansible_become", false}};
    std::string release_url = (*site)->url() + release;
    if (mergerfs) {
        extra_variables["mergerfs_release_url"] = release_url;
        if (!c.pinned.empty()) extra_variables["mergerfs_deb_sha256"] = {{"amd64", with_digest(c.pinned, digest)}};
    } else {
        extra_variables["longhornctl_release_url"] = release_url;
        extra_variables["kubectl_bin"] = (bin() / "kubectl").string();
        if (!c.pinned.empty()) extra_variables["longhornctl_sha256"] = with_digest(c.pinned, digest);
    }
    auto output = ansible(mergerfs ? "mergerfs_package" : "longhorn_preflight", extra_variables, **site);
    const std::string& log = output.standard_output;

    EXPECT_EQ(output.success(), c.succeeds) << log << output.standard_error;
    EXPECT_THAT(log, HasSubstr(with_digest(c.expected, digest))) << log;
    EXPECT_THAT(log, HasSubstr(c.succeeds ? "failed=0" : "failed=1"));
    // Nothing waits on a pin: every selected task ran.
    if (c.succeeds) {
        EXPECT_THAT(log, HasSubstr("skipped=0"));
    }
    // The private download folder is gone, whatever the verdict.
    EXPECT_TRUE(std::filesystem::is_empty(node_temp()));

    if (mergerfs) {
        // The package installed is the one that was verified, and only then.
        EXPECT_EQ(read_file(path("installed.deb")), c.succeeds ? body : "");
        EXPECT_THAT(read_file(path("apt-get.calls")), HasSubstr("remove -y -o DPkg::Lock::Timeout=60 mergerfs\n"));
    } else {
        std::string preflight = "preflight checked: install preflight with /etc/rancher/rke2/rke2.yaml";
        if (c.succeeds) {
            EXPECT_THAT(log, HasSubstr("\"Longhorn Preflight Check Results:\",\n        \"" + preflight +
                                       "\",\n        \"Warnings/Errors:\",\n        \"iscsi_tcp is not loaded\""));
        } else {
            EXPECT_THAT(log, Not(HasSubstr(preflight)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaybookReleaseDownloads, testing::ValuesIn(download_cases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace installer_commons::engine::kubernetes_provisioning
