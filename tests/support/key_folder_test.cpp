/*
 * Gives each test a fresh folder and key pair, then starts sshd servers that let that key in;
 * start_server copies the public line, so SetUp has to succeed first.
 */
#include "tests/support/key_folder_test.h"

#include <stdexcept>

namespace installer_tests {

void KeyFolderTest::SetUp() {
    auto dir = installer_commons::base::TempDir::create_in_system_temp(folder_prefix_);
    ASSERT_TRUE(dir) << dir.error().chained_text();
    dir_.emplace(std::move(*dir));
    auto key = make_test_key(dir_->path(), "id_ed25519", "ed25519", TestKeyForm::openssh, std::nullopt);
    ASSERT_TRUE(key) << key.error().chained_text();
    key_ = *key;
}

SshdFixture KeyFolderTest::start_server(SshdOptions options) const {
    options.authorized_keys.push_back(key_.public_line);
    auto server = SshdFixture::start(std::move(options));
    // GoogleTest's ASSERT macros need a function returning void, so failure is thrown here.
    if (!server) throw std::runtime_error(server.error().chained_text());
    return std::move(*server);
}

}  // namespace installer_tests
