/*
 * Builds large YAML texts by repetition, with no randomness, so equal arguments give equal text.
 * The catalog is split into lines, sorted into module lines and the rest, and its modules are
 * repeated up to the wanted size. The kubeconfig is generated from a counter, with filler in place
 * of real certificates and keys.
 */
#include "tests/support/ordinary_documents.h"

#include <fmt/core.h>

#include <vector>

namespace installer_tests {

namespace {

// The lines are views into the text, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool is_comment_or_blank(std::string_view line) {
    const std::size_t first = line.find_first_not_of(' ');
    return first == std::string_view::npos || line[first] == '#';
}

// A module id is a UUID after "id: "; each copy replaces its last six hex
// digits with the copy's number, so the copies' ids differ from each other
// and from every other module's.
std::string with_copy_ids(std::string_view line, std::size_t copy) {
    std::string out(line);
    const std::size_t key = out.find("id: ");
    constexpr std::size_t uuid_bytes = 36;
    // The id must end the line, with no quotes or trailing spaces; other lines come back
    // unchanged. Copy 26 makes an id end in "00001a".
    if (key == std::string::npos || out.size() != key + 4 + uuid_bytes || out[key + 4 + 8] != '-') return out;
    out.replace(out.size() - 6, 6, fmt::format("{:06x}", copy));
    return out;
}

std::string base64_like(std::size_t bytes, std::size_t seed) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out(bytes, 'A');
    // Without the shifted term the text would repeat every 64 characters; with it, seed 0 gives
    // 'A' at 0 but 'h' at 32.
    for (std::size_t i = 0; i < bytes; ++i) out[i] = alphabet[(i * 7 + seed * 13 + (i >> 5)) % alphabet.size()];
    return out;
}

}  // namespace

std::string ordinary_catalog(std::string_view catalog, std::size_t bytes) {
    std::vector<std::string_view> modules;
    std::vector<std::string_view> rest;
    bool in_modules = false;
    for (std::string_view line : lines_of(catalog)) {
        if (is_comment_or_blank(line)) continue;
        if (line == "bundles:") {
            in_modules = true;
            continue;
        }
        // An unindented line ends the module list, so module lines must be indented. Blank lines
        // are already gone, so front() has a character to read.
        if (line.front() != ' ') in_modules = false;
        (in_modules ? modules : rest).push_back(line);
    }
    std::string out = "bundles:\n";
    // The size is tested between whole copies, so the result may pass `bytes` but no module is cut
    // short. The catalog needs a module line for the text to grow.
    for (std::size_t copy = 0; out.size() < bytes; ++copy)
        for (std::string_view line : modules) out += with_copy_ids(line, copy) + "\n";
    for (std::string_view line : rest) (out += line) += '\n';
    return out;
}

std::string operator_kubeconfig(std::size_t entries) {
    std::string clusters = "clusters:\n";
    std::string users = "users:\n";
    std::string contexts = "contexts:\n";
    for (std::size_t i = 0; i < entries; ++i) {
        const std::string name = fmt::format("cluster-{:05}", i);
        // The filler lengths are multiples of four, so the base64 needs no padding.
        clusters += fmt::format(
            "- cluster:\n    certificate-authority-data: {}\n    server: https://{}.example.org:6443\n  name: {}\n",
            base64_like(1100, i), name, name);
        users += fmt::format("- name: {}\n  user:\n    client-certificate-data: {}\n    client-key-data: {}\n", name,
                             base64_like(1500, i + 1), base64_like(3200, i + 2));
        contexts += fmt::format("- context:\n    cluster: {}\n    user: {}\n  name: {}\n", name, name, name);
    }
    return "apiVersion: v1\nkind: Config\npreferences: {}\ncurrent-context: cluster-00000\n" + clusters + users +
           contexts;
}

}  // namespace installer_tests
