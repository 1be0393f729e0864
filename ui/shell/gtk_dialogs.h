#pragma once
// Native open, save and message dialogs over GTK, owned by the main window.

#include "ui/shell/app_handle.h"

typedef struct _GtkWindow GtkWindow;

namespace installer_ui_lib::shell {

class GtkDialogs final : public Dialogs {
public:
    // The parent may be null (dialogs without an owner).
    explicit GtkDialogs(GtkWindow* parent) : parent_(parent) {}
    std::vector<std::string> open_files(const OpenFileRequest& request) override;
    void save_file(const SaveFileRequest& request, SaveFileReply reply) override;
    void message(const MessageRequest& request) override;

private:
    GtkWindow* parent_;
};

}  // namespace installer_ui_lib::shell
