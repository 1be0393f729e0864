#pragma once
// Files the operator drops on the window, as the page receives them. The
// window takes a drop itself, as a file manager makes it (a text/uri-list
// over XDND), rather than leave it to the web view, which hands the page no
// file and turns a drop the page does not take into a navigation to the
// file. It reads the local files the list names, within bounds, and tells
// the page in two events:
//
//   "window-file-drag" {"over": true} when files come over the window, and
//                      {"over": false} when they leave it or are dropped;
//   "window-file-drop" {"files": [{"name": "a.yaml", "bytes": "<base64>"},
//                                 {"name": "b.yaml", "bytes": "…", "cut": true},
//                                 {"name": "c.yaml", "error": "Permission denied"}]}.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace installer_ui_lib::shell {

inline constexpr std::string_view file_drag_event = "window-file-drag";
inline constexpr std::string_view file_drop_event = "window-file-drop";

struct DroppedFileLimits {
    // Names past this many are left out.
    std::size_t max_files = 4;
    // What is read of each file; a longer one arrives cut to this and says
    // so ("cut"), never whole.
    std::size_t max_bytes = 0;
};

// The payload of "window-file-drop" for the addresses of one drop. Only the
// operator's own files come through: a regular file of this machine (a
// file: address with no host, "localhost" or this machine's name). Other
// addresses, another machine's files, folders and whatever is not a regular
// file are left out, as are the names past `max_files`. Reading never
// waits on a file that is not a regular one (a FIFO, a device).
std::string read_dropped_files(const std::vector<std::string>& uris, DroppedFileLimits limits);

}  // namespace installer_ui_lib::shell
