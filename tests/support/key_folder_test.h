#pragma once
// A test holding a scratch folder with one unencrypted ed25519 key in it
// ("id_ed25519"), for tests that log in to a throwaway sshd or hand the key
// to an agent.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commons/base/files.h"
#include "tests/support/sshd_fixture.h"

namespace installer_tests {

class KeyFolderTest : public testing::Test {
protected:
    // The folder is made in the system's temporary folder, its name starting
    // with `folder_prefix`.
    explicit KeyFolderTest(std::string folder_prefix) : folder_prefix_(std::move(folder_prefix)) {}

    void SetUp() override;

    // Starts a server that accepts the key; throws when it cannot start.
    SshdFixture start_server(SshdOptions options = {}) const;

    std::optional<installer_commons::base::TempDir> dir_;
    TestKey key_;

private:
    std::string folder_prefix_;
};

}  // namespace installer_tests
