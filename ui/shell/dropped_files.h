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
//   "window-file-drop" {"files": [{"name": "a.yaml", "bytes": "<base64>"}],
//                       "refused": ["notes.txt", "b.txt"],
//                       "refused_count": 2}
//                      or, for a drop of more items than the window looks
//                      at, {"too_many_items": 20000}, with the bound.
//
// Every item of a drop is looked at by its name (and what kind of file it
// is) to find the first one named as a configuration (".yaml" or ".yml", in
// any letter case), however many come before it; only that one, which the
// page imports, is read, and it is the one entry of "files". Those not named
// as a configuration are refused: "refused_count" says how many, and
// "refused" names the first few of them, which is all a notice shows, so
// that what the page is told stays small however large the drop. Other
// configurations after the first are neither read nor refused.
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
    // A drop of more items than this is refused whole, and the page says so.
    // A file manager's selection of a large folder is thousands of files;
    // each is looked at (its kind, not its bytes), off the main thread.
    std::size_t max_items = 20000;
    // Names of refused files the page is given: its notice shows five at
    // most, or four and how many more.
    std::size_t max_named = 5;
    // What is read of the configuration; a longer one is "too_large".
    std::size_t max_bytes = 0;
};

// What the page is told of one drop, and whether it got a configuration to
// import: the drop's source hears that it was taken only then.
struct DropReading {
    std::string payload;
    bool configuration_read = false;
};

// Whether a drop of these addresses holds anything the page would hear of:
// a file of this machine that is regular, or that cannot be looked at (the
// page says why), or more items than the window looks at (the page says
// that). A drop of nothing else (folders, FIFOs and other kinds of file,
// another machine's files, web addresses) leads nowhere, and the window
// refuses it where it comes from. Reads no file.
bool holds_dropped_file(const std::vector<std::string>& uris, DroppedFileLimits limits);

// The payload of "window-file-drop" for the addresses of one drop. Only the
// operator's own files come through: a regular file of this machine (a
// file: address with no host, "localhost" or this machine's name). Other
// addresses, another machine's files, folders and whatever is not a regular
// file are left out, unnamed and uncounted. Only the first configuration is
// read, and reading never waits on a file that is not a regular one (a
// FIFO, a device).
DropReading read_dropped_files(const std::vector<std::string>& uris, DroppedFileLimits limits);

}  // namespace installer_ui_lib::shell
