#pragma once
// The window's end of a drag of files from another program (XDND, as a file
// manager makes it). While a drag is over the window, the window looks at
// what it offers and tells its source the truth before the drop: it takes a
// drag only while the page's drop zone is active and only when the drag holds
// something the page would hear of (dropped_files.h); a folder, a FIFO, a web
// address, or any drag while the page takes none, is refused where it comes
// from (no copy offered while it moves, a drop finished as failed), and so
// is a drop that comes before the window has told its source whether it
// takes the drag. A drop it takes is read off the main thread and goes to the
// page, and is finished then: as taken when it gave the page a configuration
// to import, else as failed (the page says why).

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <stop_token>

#include "ui/shell/app_handle.h"
#include "ui/shell/dropped_files.h"

typedef struct _GtkWidget GtkWidget;

namespace installer_ui_lib::shell {

class WindowFileDrops {
public:
    // Takes drops on `window`, a toplevel whose children take none, for the
    // page, which hears of them through `page` (from any thread).
    WindowFileDrops(GtkWidget* window, std::shared_ptr<EventSink> page, DroppedFileLimits limits);
    ~WindowFileDrops();
    WindowFileDrops(const WindowFileDrops&) = delete;
    WindowFileDrops& operator=(const WindowFileDrops&) = delete;

    // What the page said of its drop zone (file_drop_zone_event): it holds
    // for as long as `page` is not stopped. Main thread.
    void page_said(const nlohmann::json& payload, std::stop_token page);

    struct State;  // GTK objects, kept out of this header

private:
    std::shared_ptr<State> state_;
};

}  // namespace installer_ui_lib::shell
