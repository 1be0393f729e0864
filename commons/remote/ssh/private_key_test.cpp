// Key loading over real key files made by ssh-keygen, openssl and puttygen.

#include "commons/remote/ssh/private_key.h"

#include "commons/base/files.h"
#include "commons/base/process.h"
#include "commons/remote/ssh/ssh_manager.h"
#include "commons/remote/ssh_identity_from_config.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace installer_commons::remote::ssh {
namespace {

using installer_tests::make_test_key;
using installer_tests::read_file;
using installer_tests::TestKey;
using installer_tests::TestKeyForm;
using installer_tests::write_file;
using testing::HasSubstr;

// The fingerprint ssh-keygen reports for a public key line.
std::string fingerprint_of(const std::filesystem::path& folder, const std::string& public_line) {
    auto path = folder / "fingerprint.pub";
    write_file(path, public_line + "\n");
    base::Command command{.program = "ssh-keygen", .args = {"-l", "-E", "sha256", "-f", path.string()}};
    auto output = base::real_process_runner().run(command);
    if (!output || !output->success()) return "ssh-keygen failed";
    std::istringstream words(output->standard_output);
    std::string bits, fingerprint;
    words >> bits >> fingerprint;
    return fingerprint;
}

PrivateKeySource file_source(const std::filesystem::path& path, std::optional<std::string> passphrase = std::nullopt) {
    return {PrivateKeySource::File{path, passphrase ? std::optional(base::SecretText(*passphrase)) : std::nullopt}};
}

class PrivateKeyTest : public testing::Test {
protected:
    void SetUp() override {
        auto dir = base::TempDir::create_in_system_temp("private-key-test-");
        ASSERT_TRUE(dir) << dir.error().chained_text();
        dir_.emplace(std::move(*dir));
    }
    const std::filesystem::path& folder() const { return dir_->path(); }

    std::optional<base::TempDir> dir_;
};

TEST(ClassifyKeyError, FiveWordsMeanTheKeyCouldNotBeDecrypted) {
    struct Case {
        std::string message;
        SshErrorKind kind;
    };
    for (const auto& c : std::vector<Case>{
             {"The key is encrypted", SshErrorKind::key_decrypt},
             {"Passphrase required", SshErrorKind::key_decrypt},
             {"bad decrypt", SshErrorKind::key_decrypt},
             {"libcrypto said no", SshErrorKind::key_decrypt},
             {"MAC mismatch", SshErrorKind::key_decrypt},
             {"unsupported machine type", SshErrorKind::key_decrypt},  // "mac" inside a longer word counts
             {"DECODER routines::unsupported", SshErrorKind::key_format},
             {"unexpected end of input", SshErrorKind::key_format},
             {"", SshErrorKind::key_format},
         }) {
        auto error = classify_key_error(c.message);
        EXPECT_EQ(error.kind, c.kind) << c.message;
        EXPECT_EQ(error.text, c.message);
    }
}

TEST_F(PrivateKeyTest, EveryFormDecodesToTheSameKeyAsItsPublicHalf) {
    struct Case {
        std::string type;
        TestKeyForm form;
        std::optional<std::string> passphrase;
    };
    // What is checked is how each form is read: a form need not be a key of
    // its own.
    installer_tests::TestKeyPairs pairs(folder());
    for (const auto& c : std::vector<Case>{
             {"ed25519", TestKeyForm::openssh, "pass phrase"},
             {"ed25519", TestKeyForm::pkcs8, std::nullopt},
             {"ed25519", TestKeyForm::pkcs8, "pass phrase"},
             {"ecdsa", TestKeyForm::pem, "pass phrase"},
             {"rsa", TestKeyForm::pkcs8, "pass phrase"},
             {"ed25519", TestKeyForm::putty_v2, std::nullopt},
             {"ecdsa", TestKeyForm::putty_v2, "pass phrase"},
             {"rsa", TestKeyForm::putty_v2, "pass phrase"},
             {"ed25519", TestKeyForm::putty_v3, "pass phrase"},
             {"ecdsa", TestKeyForm::putty_v3, std::nullopt},
             {"rsa", TestKeyForm::putty_v3, "pass phrase"},
         }) {
        auto name = c.type + std::to_string(static_cast<int>(c.form)) + (c.passphrase ? "p" : "");
        SCOPED_TRACE(name);
        auto made = pairs.make(name, c.type, c.form, c.passphrase);
        ASSERT_TRUE(made) << made.error().chained_text();
        auto key = load_private_key(file_source(made->private_key, c.passphrase));
        ASSERT_TRUE(key) << to_string(key.error());
        EXPECT_EQ(key->fingerprint(), fingerprint_of(folder(), made->public_line));
        EXPECT_EQ(key->is_rsa(), c.type == "rsa");
    }
}

TEST_F(PrivateKeyTest, MissingOrWrongPassphraseIsADecryptError) {
    for (auto form :
         {TestKeyForm::openssh, TestKeyForm::pem, TestKeyForm::pkcs8, TestKeyForm::putty_v2, TestKeyForm::putty_v3}) {
        auto name = "key" + std::to_string(static_cast<int>(form));
        SCOPED_TRACE(name);
        auto made = make_test_key(folder(), name, "ecdsa", form, "right phrase");
        ASSERT_TRUE(made) << made.error().chained_text();
        for (std::optional<std::string> given :
             {std::optional<std::string>(), std::optional<std::string>("wrong phrase")}) {
            auto key = load_private_key(file_source(made->private_key, given));
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().kind, SshErrorKind::key_decrypt) << to_string(key.error());
        }
    }
}

// A key written by ssh-keygen in its own format (cipher chosen with -Z), PEM
// or PKCS#8, protected by the passphrase (none when empty).
std::optional<TestKey> keygen_key(const std::filesystem::path& folder, const std::string& name, const std::string& type,
                                  const std::string& format, const std::string& cipher, const std::string& passphrase) {
    auto path = folder / name;
    std::vector<std::string> args = {"-q", "-t", type, "-C", name, "-f", path.string(), "-N", passphrase};
    if (type == "rsa") args.insert(args.end(), {"-b", "2048"});
    if (!format.empty()) args.insert(args.end(), {"-m", format});
    if (!cipher.empty()) args.insert(args.end(), {"-Z", cipher});
    auto made = base::real_process_runner().run(base::Command{.program = "ssh-keygen", .args = args});
    if (!made || !made->success()) return std::nullopt;
    std::string public_line = read_file(path.string() + ".pub");
    while (public_line.ends_with('\n')) public_line.pop_back();
    return TestKey{path, public_line};
}

// What OpenSSH's own reader (the one ssh-add uses) derives from a private key
// file, given no passphrase: its public key, or nothing.
std::string public_key_openssh_reads(const std::filesystem::path& path) {
    ::chmod(path.c_str(), 0600);
    base::Command command{.program = "ssh-keygen", .args = {"-y", "-P", "", "-f", path.string()}};
    auto output = base::real_process_runner().run(command);
    if (!output || !output->success()) return "";
    std::istringstream words(output->standard_output);
    std::string type, blob;
    words >> type >> blob;
    return type + " " + blob;
}

std::string type_and_blob(const std::string& public_line) { return public_line.substr(0, public_line.rfind(' ')); }

// Passphrases that a line-based prompt would cut or change.
const std::vector<std::string> awkward_passphrases = {
    "first line\nsecond line", "carriage\rreturn",  "crlf\r\ninside",
    "\r\nat both ends\r\n",    "  spaces around  ", "grüße, ключ ✓",
};

// The agent is handed the key without its passphrase: the same key, in a form
// OpenSSH reads with no passphrase at all, whatever the passphrase holds.
TEST_F(PrivateKeyTest, UnencryptedTextIsTheSameKeyWithoutThePassphrase) {
    struct Case {
        std::string type, format, cipher;
        std::string passphrase;
    };
    const auto& p = awkward_passphrases;
    std::vector<Case> cases = {
        {"rsa", "", "aes256-ctr", p[0]},     {"rsa", "PEM", "", p[1]},
        {"rsa", "PKCS8", "", p[2]},          {"ecdsa", "", "aes256-gcm@openssh.com", p[3]},
        {"ecdsa", "PEM", "", p[4]},          {"ed25519", "", "aes128-cbc", p[5]},
        {"ed25519", "", "aes192-ctr", p[2]}, {"ed25519", "", "", ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.type + " " + c.format + " " + c.cipher + " passphrase #" + std::to_string(i));
        auto made = keygen_key(folder(), "key" + std::to_string(i), c.type, c.format, c.cipher, c.passphrase);
        ASSERT_TRUE(made);
        std::optional<base::SecretText> passphrase;
        if (!c.passphrase.empty()) passphrase.emplace(c.passphrase);
        auto original = read_file(made->private_key);

        auto text = unencrypted_key_text(original, passphrase);
        ASSERT_TRUE(text) << text.error();
        std::string plain(text->expose());
        EXPECT_THAT(plain, testing::Not(HasSubstr("ENCRYPTED")));
        if (c.format.empty()) {
            EXPECT_TRUE(plain.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
        }
        if (c.passphrase.empty()) {
            EXPECT_EQ(plain, original);
        }

        auto key = load_private_key({PrivateKeySource::Inline{*text, std::nullopt}});
        ASSERT_TRUE(key) << to_string(key.error());
        EXPECT_EQ(key->fingerprint(), fingerprint_of(folder(), made->public_line));
        write_file(folder() / "plain", plain);
        EXPECT_EQ(public_key_openssh_reads(folder() / "plain"), type_and_blob(made->public_line));
        // The login takes the same passphrase, byte for byte.
        EXPECT_TRUE(load_private_key(
            file_source(made->private_key, c.passphrase.empty() ? std::nullopt : std::optional(c.passphrase))));
    }
}

TEST_F(PrivateKeyTest, UnencryptedTextOfAPuttyOrPkcs8KeyWithAwkwardPassphrase) {
    // puttygen and openssl take a passphrase from the first line of a file,
    // so these two forms are made with the passphrases that fit on one line.
    struct Case {
        std::string type;
        TestKeyForm form;
        std::string passphrase;
    };
    for (const auto& c : std::vector<Case>{{"rsa", TestKeyForm::putty_v3, awkward_passphrases[4]},
                                           {"ecdsa", TestKeyForm::putty_v2, awkward_passphrases[5]},
                                           {"ed25519", TestKeyForm::pkcs8, awkward_passphrases[5]}}) {
        SCOPED_TRACE(c.type + std::to_string(static_cast<int>(c.form)));
        auto made =
            make_test_key(folder(), c.type + std::to_string(static_cast<int>(c.form)), c.type, c.form, c.passphrase);
        ASSERT_TRUE(made) << made.error().chained_text();
        auto text = unencrypted_key_text(read_file(made->private_key), base::SecretText(c.passphrase));
        ASSERT_TRUE(text) << text.error();
        EXPECT_TRUE(text->expose().starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
        write_file(folder() / "plain", text->expose());
        EXPECT_EQ(public_key_openssh_reads(folder() / "plain"), type_and_blob(made->public_line));
    }
}

TEST_F(PrivateKeyTest, UnencryptedTextNeedsTheRightPassphrase) {
    struct Case {
        std::string type, format, cipher;
    };
    for (const auto& c : std::vector<Case>{{"ed25519", "", "aes256-ctr"},
                                           {"ecdsa", "", "aes256-gcm@openssh.com"},
                                           {"rsa", "PEM", ""},
                                           {"ecdsa", "PKCS8", ""}}) {
        SCOPED_TRACE(c.type + " " + c.format + " " + c.cipher);
        auto made = keygen_key(folder(), "locked", c.type, c.format, c.cipher, "right\nphrase");
        ASSERT_TRUE(made);
        auto original = read_file(made->private_key);
        for (std::optional<base::SecretText> given :
             {std::optional<base::SecretText>(), std::optional(base::SecretText("right")),
              std::optional(base::SecretText("right\r\nphrase"))}) {
            auto text = unencrypted_key_text(original, given);
            ASSERT_FALSE(text);
            EXPECT_EQ(classify_key_error(text.error()).kind, SshErrorKind::key_decrypt) << text.error();
        }
        std::filesystem::remove(made->private_key);
        std::filesystem::remove(made->private_key.string() + ".pub");
    }
}

// The SSH library crashes on OpenSSH-format keys protected by AES-GCM or
// ChaCha20-Poly1305 (ssh-keygen -Z); the login reads them, and a wrong
// passphrase is a decrypt error.
TEST_F(PrivateKeyTest, KeysUnderAuthenticatedCiphersLoad) {
    for (std::string cipher : {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
        SCOPED_TRACE(cipher);
        auto made = keygen_key(folder(), cipher, "ecdsa", "", cipher, "phrase\n");
        ASSERT_TRUE(made);
        auto key = load_private_key(file_source(made->private_key, "phrase\n"));
        ASSERT_TRUE(key) << to_string(key.error());
        EXPECT_EQ(key->fingerprint(), fingerprint_of(folder(), made->public_line));
        auto wrong = load_private_key(file_source(made->private_key, "phrase"));
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().kind, SshErrorKind::key_decrypt) << to_string(wrong.error());
        // The derivation runs here, not in the library, and a stop request ends it.
        std::stop_source stop;
        stop.request_stop();
        auto stopped = load_private_key(file_source(made->private_key, "phrase\n"), stop.get_token());
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error(), SshError::connect("cancelled while decoding the private key"));
    }
}

TEST_F(PrivateKeyTest, PassphraseForAnUnencryptedKeyIsIgnored) {
    auto made = make_test_key(folder(), "plain", "ed25519", TestKeyForm::openssh, std::nullopt);
    ASSERT_TRUE(made);
    EXPECT_TRUE(load_private_key(file_source(made->private_key, "unused")));
}

TEST_F(PrivateKeyTest, UnreadableOrForeignContentIsAFormatError) {
    write_file(folder() / "garbage", "this is not a key\n");
    write_file(folder() / "binary", std::string("\xff\xfe\x00\x01", 4));
    auto putty = make_test_key(folder(), "putty", "ed25519", TestKeyForm::putty_v3, std::nullopt);
    ASSERT_TRUE(putty);
    std::string tampered = read_file(putty->private_key);
    auto at = tampered.find("Private-Lines: 1\n") + std::string_view("Private-Lines: 1\n").size();
    tampered[at + 5] = tampered[at + 5] == 'A' ? 'B' : 'A';
    write_file(folder() / "tampered.ppk", tampered);
    std::filesystem::create_directory(folder() / "folder");

    for (auto name : {"garbage", "binary", "tampered.ppk", "folder"}) {
        auto key = load_private_key(file_source(folder() / name));
        ASSERT_FALSE(key) << name;
        EXPECT_EQ(key.error().kind, SshErrorKind::key_format) << name << ": " << to_string(key.error());
    }
}

// A FIFO would block a plain read and a device would feed it without end:
// neither is read, and the answer comes at once.
TEST_F(PrivateKeyTest, OnlyRegularFilesOfKeySizeAreRead) {
    ASSERT_EQ(::mkfifo((folder() / "a-fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", folder() / "zeros");
    write_file(folder() / "huge", std::string(2 * 1024 * 1024, 'A'));
    for (auto name : {"a-fifo", "zeros", "huge"}) {
        auto started = std::chrono::steady_clock::now();
        auto key = load_private_key(file_source(folder() / name));
        ASSERT_FALSE(key) << name;
        EXPECT_EQ(key.error().kind, SshErrorKind::key_format) << name << ": " << to_string(key.error());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << name;
    }
}

// Argon2 takes the memory and time a file asks for and cannot be stopped once
// it runs: parameters beyond what key generators offer are refused as a
// format problem before any work, and a stop request keeps it from starting.
TEST_F(PrivateKeyTest, PuttyKeyDerivationIsBoundedAndStoppable) {
    auto made = make_test_key(folder(), "argon", "ed25519", TestKeyForm::putty_v3, "phrase");
    ASSERT_TRUE(made);
    const std::string text = read_file(made->private_key);
    auto with = [&](std::string_view field, std::string_view value) {
        auto start = text.find(std::string(field) + ": ");
        auto end = text.find('\n', start);
        return text.substr(0, start) + std::string(field) + ": " + std::string(value) + text.substr(end);
    };
    for (const auto& hostile :
         {with("Argon2-Memory", "4194304"), with("Argon2-Passes", "1000000"), with("Argon2-Parallelism", "255")}) {
        auto started = std::chrono::steady_clock::now();
        auto key = load_private_key(
            PrivateKeySource{PrivateKeySource::Inline{base::SecretText(hostile), base::SecretText("phrase")}});
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().kind, SshErrorKind::key_format) << to_string(key.error());
        EXPECT_THAT(to_string(key.error()), HasSubstr("Argon2"));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }

    std::stop_source stop;
    stop.request_stop();
    auto stopped =
        load_private_key(PrivateKeySource{PrivateKeySource::Inline{base::SecretText(text), base::SecretText("phrase")}},
                         stop.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), SshError::connect("cancelled while decoding the private key"));
}

// The identity is where "~" is expanded, once; the loader then takes the
// path as it is and names it when the file is missing.
TEST_F(PrivateKeyTest, MissingFileIsNotFoundWithTheExpandedPath) {
    auto home = folder() / "home";
    std::filesystem::create_directories(home / ".ssh");
    auto made = make_test_key(home / ".ssh", "id_ed25519", "ed25519", TestKeyForm::openssh, std::nullopt);
    ASSERT_TRUE(made);
    std::optional<installer_tests::ScopedEnv> home_variable(std::in_place, "HOME", home.c_str());
    auto identity_path = [](std::string written) {
        return ssh_identity_from_config(config::SshConfig{"op", {}, {std::move(written)}, std::nullopt})
            .private_key_path;
    };
    auto found = identity_path("~/.ssh/id_ed25519");
    auto missing_path = identity_path("~/.ssh/id_missing");
    auto named_user = identity_path("~nobody/.ssh/id_ed25519");
    auto inner = identity_path("keys/~/id");
    home_variable.reset();

    EXPECT_TRUE(load_private_key(file_source(found)));
    auto missing = load_private_key(file_source(missing_path));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), SshError::key_not_found(home / ".ssh/id_missing"));
    EXPECT_EQ(to_string(missing.error()), "private key not found: " + (home / ".ssh/id_missing").string());
    EXPECT_EQ(load_private_key(file_source(named_user)).error(), SshError::key_not_found("~nobody/.ssh/id_ed25519"));
    EXPECT_EQ(load_private_key(file_source(inner)).error(), SshError::key_not_found("keys/~/id"));
}

TEST_F(PrivateKeyTest, InlineKeyTextAndPassphraseAreWipedAfterLoading) {
    auto made = make_test_key(folder(), "inline", "ed25519", TestKeyForm::putty_v3, "inline phrase");
    ASSERT_TRUE(made);
    std::string text = read_file(made->private_key);

    static std::vector<std::pair<std::size_t, bool>> released;
    released.clear();
    base::SecretText::set_release_observer([](const char* data, std::size_t size) {
        released.emplace_back(size, std::all_of(data, data + size, [](char c) { return c == 0; }));
    });
    auto key = load_private_key({PrivateKeySource::Inline{base::SecretText(text), base::SecretText("inline phrase")}});
    base::SecretText::set_release_observer(nullptr);

    ASSERT_TRUE(key) << to_string(key.error());
    EXPECT_EQ(key->fingerprint(), fingerprint_of(folder(), made->public_line));
    EXPECT_THAT(released, testing::Contains(std::pair<std::size_t, bool>(text.size(), true)));
    EXPECT_THAT(released,
                testing::Contains(std::pair<std::size_t, bool>(std::string_view("inline phrase").size(), true)));
}

TEST_F(PrivateKeyTest, ManagerDecodesOnceAndRetriesAfterAFailure) {
    auto path = folder() / "id_late";
    SshManager manager(SshIdentity{"op", path, std::nullopt}, HostKeyPolicy{folder() / "known_hosts"});

    auto missing = manager.private_key();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, SshErrorKind::key_not_found);

    auto made = make_test_key(folder(), "id_late", "ed25519", TestKeyForm::openssh, std::nullopt);
    ASSERT_TRUE(made);
    std::vector<const PrivateKey*> seen(8, nullptr);
    {
        std::vector<std::jthread> callers;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            callers.emplace_back([&, i] {
                auto key = manager.private_key();
                if (key) seen[i] = *key;
            });
        }
    }
    for (const auto* key : seen) {
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key, seen[0]);
    }
    std::string fingerprint = seen[0]->fingerprint();

    // A key file replaced later is not read again by this manager.
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + ".pub");
    ASSERT_TRUE(make_test_key(folder(), "id_late", "ed25519", TestKeyForm::openssh, std::nullopt));
    auto again = manager.private_key();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->fingerprint(), fingerprint);
}

}  // namespace
}  // namespace installer_commons::remote::ssh
