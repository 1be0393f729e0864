#pragma once
// Files the operator drops on the window, as the page receives them. The
// window takes a drop itself, as a file manager makes it (a text/uri-list
// over XDND), rather than leave it to the web view, which hands the page no
// file and turns a drop the page does not take into a navigation to the
// file. It reads the local files the list names, within bounds, and tells
// the page in two events:
//
//   "window-file-drag" {"over": true} when files the page takes come over
//                      the window, and {"over": false} when they leave it or
//                      are dropped;
//   "window-file-drop" {"files": [{"name": "notes.txt"},
//                                 {"name": "a.yaml", "bytes": "<base64>"},
//                                 {"name": "b.yaml"}],
//                       "more_files": true}.
//
// Every file of the drop is named, so that the page can refuse those that are
// no configuration by their names; only the first one named as a
// configuration (".yaml" or ".yml", in any letter case), which is the one the
// page imports, is read. The others carry their names only. "more_files" is
// there when the drop held more items than the window looks at, which were
// left out unnamed.
//
// The file that is read carries, when it could not be, why as a code, which
// the page says in its own words and language: "not_found" (no such file, or
// a link that leads nowhere), "no_permission", "not_regular" (no longer a
// regular file when it was opened), "too_large" (past the bound of what is
// read) or "unreadable" (any other reason, which the log names).
//
// The page says whether it takes dropped files at all (its drop zone is
// active) with the event it sends, "window-file-drop-zone" {"enabled": true};
// until it does, and once the page that said so is gone, the window takes
// none.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace installer_ui_lib::shell {

inline constexpr std::string_view file_drag_event = "window-file-drag";
inline constexpr std::string_view file_drop_event = "window-file-drop";
inline constexpr std::string_view file_drop_zone_event = "window-file-drop-zone";

struct DroppedFileLimits {
    // Items of a drop past this many are left out. A file manager's drop of
    // a whole folder's selection is tens of files; each is looked at, off the
    // main thread, and named in the page's notice.
    std::size_t max_files = 256;
    // What is read of each file; a longer one is "too_large".
    std::size_t max_bytes = 0;
};

// Whether a drop of these addresses holds anything the page would hear of:
// a file of this machine that is regular, or that cannot be looked at (the
// page says why). A drop of nothing else (folders, FIFOs and other kinds of
// file, another machine's files, web addresses) leads nowhere, and the
// window refuses it where it comes from. Looks at the names only.
bool holds_dropped_file(const std::vector<std::string>& uris);

// The payload of "window-file-drop" for the addresses of one drop. Only the
// operator's own files come through: a regular file of this machine (a
// file: address with no host, "localhost" or this machine's name). Other
// addresses, another machine's files, folders and whatever is not a regular
// file are left out, as are the items past `max_files`. Only the first
// configuration is read, and reading never waits on a file that is not a
// regular one (a FIFO, a device).
std::string read_dropped_files(const std::vector<std::string>& uris, DroppedFileLimits limits);

}  // namespace installer_ui_lib::shell
