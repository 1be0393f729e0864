// Machines that misbehave on purpose (tests/support/hostile_ssh_peer.h) and
// the client that meets them: the fixture of the tests in
// hostile_peer_test.cpp and hostile_peer_load_test.cpp.
#pragma once

#include "commons/remote/ssh/ssh_manager.h"

#include "tests/support/hostile_ssh_peer.h"
#include "tests/support/key_folder_test.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace installer_commons::remote::ssh {

class HostilePeerTest : public installer_tests::KeyFolderTest {
protected:
    HostilePeerTest() : KeyFolderTest("hostile-peer-test-") {}

    void SetUp() override {
        KeyFolderTest::SetUp();
        auto rsa = installer_tests::make_test_key(dir_->path(), "id_rsa", "rsa", installer_tests::TestKeyForm::openssh,
                                                  std::nullopt);
        // A failed assertion leaves SetUp before the key is dereferenced, and GoogleTest then
        // skips the test body.
        ASSERT_TRUE(rsa) << rsa.error().chained_text();
        rsa_key_ = *rsa;
    }

    // Managers made within one test share a known-hosts file, so a host key recorded through one
    // is seen by the next. The `state` folder is not made here; a first contact creates it.
    SshManager manager(const installer_tests::TestKey& key, SshLimits limits) const {
        return SshManager(SshIdentity{"operator", key.private_key, std::nullopt},
                          HostKeyPolicy{dir_->path() / "state" / "known_hosts"}, limits);
    }

    std::unique_ptr<installer_tests::HostileSshPeer> start_peer(installer_tests::HostilePeerOptions options) const {
        auto peer = installer_tests::HostileSshPeer::start(std::move(options));
        // Throws because the ASSERT macros work only in functions returning void; GoogleTest
        // reports the exception as a failure of the test.
        if (!peer) throw std::runtime_error(peer.error().chained_text());
        return std::move(*peer);
    }

    installer_tests::TestKey rsa_key_;
};

}  // namespace installer_commons::remote::ssh
