#pragma once
// Test-only transport of the command bridge: the page's commands and events
// over HTTP and server-sent events on a loopback port, so a browser under
// test drives the real back end. Every bridge request needs the random token
// printed at start. Built only into test programs.

#include <memory>
#include <string>

#include "ui/shell/app_handle.h"
#include "ui/shell/asset_store.h"
#include "ui/shell/command.h"
#include "ui/shell/invoker.h"

namespace installer_ui_lib::testing {

class BridgeServer {
public:
    // `dialogs` and `opener` stand in for the native ones.
    BridgeServer(shell::AssetStore assets, shell::CommandHandler handler, shell::Dialogs& dialogs,
                 shell::UrlOpener& opener, shell::CommandLineMatches command_line);
    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    shell::AppHandle& app();
    // Binds 127.0.0.1 on a free port and answers it, or -1.
    int bind_loopback();
    // Serves until `stop`.
    void listen();
    void stop();
    const std::string& token() const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace installer_ui_lib::testing
