/*
 * Turns kubeconfig YAML into typed structs, writes the structs back as YAML and merges two of
 * them. Reading goes down from the root through read_mapping, which each level calls with a lambda
 * that assigns the keys it knows; other keys land in that level's extra list, and the writers put
 * them out after the known ones. Reading from a file adds a bounded read before the parsing and
 * the resolving of relative file paths after it. That resolving has to come before a merge,
 * because a merged entry no longer tells which folder it came from.
 */
#include "commons/platform/kube/kubeconfig.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <system_error>

#include "commons/platform/yaml/read_error.h"
#include "commons/platform/yaml/yaml_node.h"
#include "commons/platform/yaml/yaml_writer.h"

namespace installer_commons::platform::kube {
namespace {

using yaml::Node;

template <typename T>
using Read = base::Result<T>;

// Builds the message of a reading error from the path of the offending value and what was expected
// there, as in "kubeconfig.clusters[0].cluster.server: expected a text". The path grows on the way
// down, in read_mapping and read_named_list.
base::Error at(std::string_view where, std::string_view what) {
    return base::Error(fmt::format("{}: {}", where, what));
}

// Only an unquoted scalar counts as null, so a quoted "null" or "" stays a real text. An unquoted
// empty value, as in "token:" with nothing after it, is null too.
bool is_plain_null(const Node& node) {
    if (!node.is_plain()) return false;
    const std::string_view t = node.text();
    return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

// The result has two layers: an error when the node is a list or mapping, and an empty optional
// when it is null. Callers store the optional as it is, so a null key and a missing key look the
// same afterwards. The null test has to come first, because a plain null would otherwise be
// returned as text such as "~".
Read<std::optional<std::string>> read_text(const Node& node, std::string_view where) {
    if (is_plain_null(node)) return std::nullopt;
    if (!node.is_scalar()) return std::unexpected(at(where, "expected a text"));
    return std::string(node.text());
}

// Scalars are judged by their text alone, without asking whether they were quoted. Other spellings
// such as "yes" or "1" are errors rather than false.
Read<std::optional<bool>> read_flag(const Node& node, std::string_view where) {
    if (is_plain_null(node)) return std::nullopt;
    if (node.is_scalar()) {
        const std::string_view t = node.text();
        if (t == "true" || t == "True" || t == "TRUE") return true;
        if (t == "false" || t == "False" || t == "FALSE") return false;
    }
    return std::unexpected(at(where, "expected true or false"));
}

// A null gives no list at all, while "[]" gives an empty one; add_text_list keeps that difference
// when writing.
Read<std::optional<std::vector<std::string>>> read_text_list(const Node& node, std::string_view where) {
    if (is_plain_null(node)) return std::nullopt;
    if (!node.is_sequence()) return std::unexpected(at(where, "expected a list of texts"));
    std::vector<std::string> out;
    // Items get no null test of their own, so the list [a, ~] yields the texts "a" and "~".
    for (const Node* item : node.items()) {
        if (!item->is_scalar()) return std::unexpected(at(where, "expected a list of texts"));
        out.emplace_back(item->text());
    }
    return out;
}

// Unlike the list reader this has no absent state: null and an empty mapping both give an empty
// map. The std::map also sorts the keys, so text_map writes them in sorted order and not in the
// order of the document.
Read<std::map<std::string, std::string>> read_text_map(const Node& node, std::string_view where) {
    std::map<std::string, std::string> out;
    if (is_plain_null(node)) return out;
    if (!node.is_mapping()) return std::unexpected(at(where, "expected a mapping of texts"));
    for (const auto& entry : node.entries()) {
        if (!entry.key->is_scalar() || !entry.value->is_scalar())
            return std::unexpected(at(where, "expected a mapping of texts"));
        // emplace leaves the first value in place and reports false for a repeated key, which is
        // turned into an error here instead of silently dropping the second value.
        if (!out.emplace(entry.key->text(), entry.value->text()).second)
            return std::unexpected(at(where, "duplicate key " + yaml::quoted_excerpt(entry.key->text())));
    }
    return out;
}

// Walks a mapping's entries, handing typed keys to `on_key` (which answers
// false for a key it does not type) and keeping the others in `extra`.
template <typename OnKey>
base::Status read_mapping(const Node& node, std::string_view where, ExtraKeys& extra, OnKey&& on_key) {
    if (!node.is_mapping()) return std::unexpected(at(where, "expected a mapping"));
    // Keys are compared by their text, so a key written once quoted and once unquoted is a
    // duplicate. The check covers typed and untyped keys alike and runs before on_key, which
    // therefore sees each key at most once and cannot overwrite a field it has already set.
    std::set<std::string> seen;
    for (const auto& entry : node.entries()) {
        if (!entry.key->is_scalar()) return std::unexpected(at(where, "expected text keys"));
        const std::string key(entry.key->text());
        if (!seen.insert(key).second) return std::unexpected(at(where, "duplicate key " + yaml::quoted_excerpt(key)));
        // The path handed to on_key already ends in this key, so a reader called from there
        // reports it without adding anything. For where "kubeconfig.users[0]" and key "user" it is
        // "kubeconfig.users[0].user".
        std::string inner = fmt::format("{}.{}", where, yaml::message_excerpt(key));
        // The answer has three cases: an error stops the walk, true means the key is dealt with,
        // and false sends the value to extra. Note that !typed tests for the error, while *typed
        // is the answer itself.
        auto typed = on_key(key, *entry.value, inner);
        if (!typed) return std::unexpected(std::move(typed.error()));
        if (*typed) continue;
        auto value = yaml::read_yaml_value(*entry.value);
        if (!value) return std::unexpected(at(inner, value.error().text()));
        // The key is stored as a text value, which add_extra relies on when it writes the key
        // back. Appending keeps the untyped keys in document order.
        extra.emplace_back(YamlValue::text(key), std::move(*value));
    }
    return {};
}

// Evaluates a Result once, returns its error from the enclosing function or lambda, or else moves
// the value into target. The do/while(false) makes it a single statement, which the unbraced
// if/else chains below need. A comma outside parentheses in an argument, as between two template
// arguments, would split it into a further macro argument.
#define KUBE_TRY_ASSIGN(target, expression)                                       \
    do {                                                                          \
        auto kube_value_ = (expression);                                          \
        if (!kube_value_) return std::unexpected(std::move(kube_value_.error())); \
        target = std::move(*kube_value_);                                         \
    } while (false)

// Goes through read_text so that secrets follow the same null and type rules as other texts, then
// moves the string into SecretText. The writer has to call expose() to get it back.
Read<std::optional<base::SecretText>> read_secret(const Node& node, std::string_view where) {
    auto text = read_text(node, where);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::nullopt;
    return base::SecretText::take(std::move(**text));
}

// Fields stay unset unless their key is present and not null, so a later write puts out only what
// was given. A new typed key needs a branch here and a line in write_cluster: with the branch
// alone the key would no longer reach extra and would be lost on writing.
Read<ClusterDetails> read_cluster_details(const Node& node, std::string_view where) {
    ClusterDetails out;
    auto status = read_mapping(node, where, out.extra,
                               [&](const std::string& key, const Node& value, const std::string& in) -> Read<bool> {
                                   if (key == "server") KUBE_TRY_ASSIGN(out.server, read_text(value, in));
                                   else if (key == "tls-server-name")
                                       KUBE_TRY_ASSIGN(out.tls_server_name, read_text(value, in));
                                   else if (key == "insecure-skip-tls-verify")
                                       KUBE_TRY_ASSIGN(out.insecure_skip_tls_verify, read_flag(value, in));
                                   else if (key == "certificate-authority")
                                       KUBE_TRY_ASSIGN(out.certificate_authority, read_text(value, in));
                                   else if (key == "certificate-authority-data")
                                       KUBE_TRY_ASSIGN(out.certificate_authority_data, read_text(value, in));
                                   else if (key == "proxy-url") KUBE_TRY_ASSIGN(out.proxy_url, read_text(value, in));
                                   else if (key == "disable-compression")
                                       KUBE_TRY_ASSIGN(out.disable_compression, read_flag(value, in));
                                   else return false;
                                   // Reached after any typed branch has assigned its field; the
                                   // macro has already returned if the value was wrong.
                                   return true;
                               });
    if (!status) return std::unexpected(std::move(status.error()));
    return out;
}

// Returns a plain mode and not an optional, so it has no way to say "null"; read_exec tests for
// null before calling it. The match is case-sensitive, and any other text is an error.
Read<InteractiveMode> read_interactive_mode(const Node& node, std::string_view where) {
    if (node.is_scalar()) {
        if (node.text() == "Never") return InteractiveMode::never;
        if (node.text() == "IfAvailable") return InteractiveMode::if_available;
        if (node.text() == "Always") return InteractiveMode::always;
    }
    return std::unexpected(at(where, "expected Never, IfAvailable or Always"));
}

Read<ExecCredential> read_exec(const Node& node, std::string_view where) {
    ExecCredential out;
    auto status = read_mapping(node, where, out.extra,
                               [&](const std::string& key, const Node& value, const std::string& in) -> Read<bool> {
                                   if (key == "apiVersion") KUBE_TRY_ASSIGN(out.api_version, read_text(value, in));
                                   else if (key == "command") KUBE_TRY_ASSIGN(out.command, read_text(value, in));
                                   else if (key == "args") KUBE_TRY_ASSIGN(out.args, read_text_list(value, in));
                                   else if (key == "env") {
                                       // Answering true without setting the field treats the null
                                       // as an absent key. Answering false would put it into extra
                                       // and write it back as an untyped key.
                                       if (is_plain_null(value)) return true;
                                       if (!value.is_sequence())
                                           return std::unexpected(at(in, "expected a list of mappings"));
                                       // The list is built aside and moved in at the end, so that
                                       // an empty sequence still sets out.env and is written back
                                       // as an empty list, while a null leaves it unset.
                                       std::vector<std::map<std::string, std::string>> env;
                                       for (const Node* item : value.items()) {
                                           // Each item is a mapping of its own, such as {name: A,
                                           // value: b}, kept whole; which keys it holds is not
                                           // checked here. A null item becomes an empty map.
                                           auto entry = read_text_map(*item, in);
                                           if (!entry) return std::unexpected(std::move(entry.error()));
                                           env.push_back(std::move(*entry));
                                       }
                                       out.env = std::move(env);
                                   } else if (key == "interactiveMode") {
                                       if (is_plain_null(value)) return true;
                                       KUBE_TRY_ASSIGN(out.interactive_mode, read_interactive_mode(value, in));
                                   } else if (key == "provideClusterInfo") {
                                       // The field is a plain bool, so the value passes through an
                                       // optional first, and null becomes false. The writer puts
                                       // the key out only when it is true, so an explicit false is
                                       // not written back.
                                       std::optional<bool> flag;
                                       KUBE_TRY_ASSIGN(flag, read_flag(value, in));
                                       out.provide_cluster_info = flag.value_or(false);
                                   } else return false;
                                   return true;
                               });
    if (!status) return std::unexpected(std::move(status.error()));
    return out;
}

// Private key data, tokens and passwords go through read_secret; the other texts, among them the
// paths of key and token files, are ordinary strings. write_user has to mirror this split with
// add_secret and add_text.
Read<UserDetails> read_user_details(const Node& node, std::string_view where) {
    UserDetails out;
    auto status = read_mapping(
        node, where, out.extra, [&](const std::string& key, const Node& value, const std::string& in) -> Read<bool> {
            if (key == "client-certificate") KUBE_TRY_ASSIGN(out.client_certificate, read_text(value, in));
            else if (key == "client-certificate-data")
                KUBE_TRY_ASSIGN(out.client_certificate_data, read_text(value, in));
            else if (key == "client-key") KUBE_TRY_ASSIGN(out.client_key, read_text(value, in));
            else if (key == "client-key-data") KUBE_TRY_ASSIGN(out.client_key_data, read_secret(value, in));
            else if (key == "token") KUBE_TRY_ASSIGN(out.token, read_secret(value, in));
            else if (key == "tokenFile") KUBE_TRY_ASSIGN(out.token_file, read_text(value, in));
            else if (key == "as") KUBE_TRY_ASSIGN(out.as, read_text(value, in));
            else if (key == "as-groups") KUBE_TRY_ASSIGN(out.as_groups, read_text_list(value, in));
            else if (key == "username") KUBE_TRY_ASSIGN(out.username, read_text(value, in));
            else if (key == "password") KUBE_TRY_ASSIGN(out.password, read_secret(value, in));
            else if (key == "auth-provider") {
                if (is_plain_null(value)) return true;
                AuthProvider provider;
                // AuthProvider gets no extra list here: keys other than name and config are still
                // checked for duplicates and readable values, then dropped when this local goes
                // out of scope.
                ExtraKeys ignored;
                auto read = read_mapping(value, in, ignored,
                                         [&](const std::string& k, const Node& v, const std::string& i) -> Read<bool> {
                                             if (k == "name") {
                                                 std::optional<std::string> name;
                                                 KUBE_TRY_ASSIGN(name, read_text(v, i));
                                                 provider.name = name.value_or("");
                                             } else if (k == "config")
                                                 KUBE_TRY_ASSIGN(provider.config, read_text_map(v, i));
                                             else return false;
                                             return true;
                                         });
                if (!read) return std::unexpected(std::move(read.error()));
                // Set only once the whole mapping has been read. An empty mapping still counts as
                // a provider, with an empty name, whereas null returned earlier and left the field
                // unset.
                out.auth_provider = std::move(provider);
            } else if (key == "exec") {
                if (is_plain_null(value)) return true;
                KUBE_TRY_ASSIGN(out.exec, read_exec(value, in));
            } else return false;
            return true;
        });
    if (!status) return std::unexpected(std::move(status.error()));
    return out;
}

// The cluster name is a plain string because write_context puts it out in every case; null
// therefore becomes an empty text. User and namespace are optional and stay out of the output when
// unset.
Read<ContextDetails> read_context_details(const Node& node, std::string_view where) {
    ContextDetails out;
    auto status = read_mapping(node, where, out.extra,
                               [&](const std::string& key, const Node& value, const std::string& in) -> Read<bool> {
                                   if (key == "cluster") {
                                       std::optional<std::string> cluster;
                                       KUBE_TRY_ASSIGN(cluster, read_text(value, in));
                                       out.cluster = cluster.value_or("");
                                   } else if (key == "user") KUBE_TRY_ASSIGN(out.user, read_text(value, in));
                                   else if (key == "namespace")
                                       KUBE_TRY_ASSIGN(out.namespace_name, read_text(value, in));
                                   else return false;
                                   return true;
                               });
    if (!status) return std::unexpected(std::move(status.error()));
    return out;
}

// Reads the shared shape of the three lists, where each item has a name and one mapping under
// details_key. For clusters, details_key is "cluster" and read_details is read_cluster_details.
// Repeated names are not refused here: all items are kept in order, and find_named later picks the
// first.
template <typename Details, typename ReadDetails>
Read<std::vector<Named<Details>>> read_named_list(const Node& node, std::string_view where,
                                                  std::string_view details_key, ReadDetails&& read_details) {
    std::vector<Named<Details>> out;
    if (is_plain_null(node)) return out;
    if (!node.is_sequence()) return std::unexpected(at(where, "expected a list"));
    std::size_t index = 0;
    for (const Node* item : node.items()) {
        // The index counts from 0 and stands in the path because the name may be missing or may
        // come after the faulty key.
        std::string in = fmt::format("{}[{}]", where, index++);
        Named<Details> entry;
        auto status =
            read_mapping(*item, in, entry.extra,
                         [&](const std::string& key, const Node& value, const std::string& inner) -> Read<bool> {
                             if (key == "name") {
                                 std::optional<std::string> name;
                                 KUBE_TRY_ASSIGN(name, read_text(value, inner));
                                 entry.name = name.value_or("");
                             } else if (key == details_key) {
                                 // An entry with null details stays in the list with its name
                                 // alone, so code that uses an entry has to test details before
                                 // reading it.
                                 if (is_plain_null(value)) return true;
                                 KUBE_TRY_ASSIGN(entry.details, read_details(value, inner));
                             } else return false;
                             return true;
                         });
        if (!status) return std::unexpected(std::move(status.error()));
        out.push_back(std::move(entry));
    }
    return out;
}

// ---- writing ----

void add_text(YamlValue& map, std::string key, const std::optional<std::string>& value) {
    // Unset fields leave no key behind, but a set and empty text is written as an empty text. The
    // add_ helpers below follow the same rule for their own types.
    if (value) map.add(std::move(key), YamlValue::text(*value));
}
void add_secret(YamlValue& map, std::string key, const std::optional<base::SecretText>& value) {
    // Here the secret leaves its SecretText wrapper and becomes an ordinary string in the YAML
    // tree, so the tree and the text made from it have to be handled as secrets.
    if (value) map.add(std::move(key), YamlValue::text(std::string(value->expose())));
}
void add_flag(YamlValue& map, std::string key, const std::optional<bool>& value) {
    if (value) map.add(std::move(key), YamlValue::boolean(*value));
}
void add_text_list(YamlValue& map, std::string key, const std::optional<std::vector<std::string>>& value) {
    if (!value) return;
    YamlValue::Sequence items;
    for (const auto& item : *value) items.push_back(YamlValue::text(item));
    map.add(std::move(key), YamlValue::sequence(std::move(items)));
}
YamlValue text_map(const std::map<std::string, std::string>& map) {
    YamlValue out = YamlValue::mapping();
    for (const auto& [key, value] : map) out.add(key, YamlValue::text(value));
    return out;
}
void add_extra(YamlValue& map, const ExtraKeys& extra) {
    // as_text() is dereferenced without a test, which holds for keys stored by read_mapping. Code
    // that fills extra by hand must use text keys as well, and none that the writer already puts
    // out as typed, or the mapping would get the same key twice.
    for (const auto& [key, value] : extra) map.add(*key.as_text(), value);
}

// Keys come out in this fixed order with the extra ones last, whatever their order was when read.
YamlValue write_cluster(const ClusterDetails& details) {
    YamlValue out = YamlValue::mapping();
    add_text(out, "server", details.server);
    add_text(out, "tls-server-name", details.tls_server_name);
    add_flag(out, "insecure-skip-tls-verify", details.insecure_skip_tls_verify);
    add_text(out, "certificate-authority", details.certificate_authority);
    add_text(out, "certificate-authority-data", details.certificate_authority_data);
    add_text(out, "proxy-url", details.proxy_url);
    add_flag(out, "disable-compression", details.disable_compression);
    add_extra(out, details.extra);
    return out;
}

std::string_view interactive_mode_text(InteractiveMode mode) {
    switch (mode) {
        case InteractiveMode::never: return "Never";
        case InteractiveMode::if_available: return "IfAvailable";
        case InteractiveMode::always: return "Always";
    }
    // Reached only if mode holds a value outside the three enumerators; the switch has no default.
    return "Never";
}

YamlValue write_user(const UserDetails& details) {
    YamlValue out = YamlValue::mapping();
    add_text(out, "client-certificate", details.client_certificate);
    add_text(out, "client-certificate-data", details.client_certificate_data);
    add_text(out, "client-key", details.client_key);
    add_secret(out, "client-key-data", details.client_key_data);
    add_secret(out, "token", details.token);
    add_text(out, "tokenFile", details.token_file);
    add_text(out, "as", details.as);
    add_text_list(out, "as-groups", details.as_groups);
    add_text(out, "username", details.username);
    add_secret(out, "password", details.password);
    if (details.auth_provider) {
        YamlValue provider = YamlValue::mapping();
        provider.add("name", YamlValue::text(details.auth_provider->name));
        // A missing config and an empty one are the same after reading, and both are written as no
        // key.
        if (!details.auth_provider->config.empty()) provider.add("config", text_map(details.auth_provider->config));
        out.add("auth-provider", std::move(provider));
    }
    if (details.exec) {
        const ExecCredential& exec = *details.exec;
        YamlValue value = YamlValue::mapping();
        add_text(value, "apiVersion", exec.api_version);
        add_text(value, "command", exec.command);
        add_text_list(value, "args", exec.args);
        // Tests for presence and not for emptiness, so "env: []" survives a read and a write.
        if (exec.env) {
            YamlValue::Sequence env;
            for (const auto& entry : *exec.env) env.push_back(text_map(entry));
            value.add("env", YamlValue::sequence(std::move(env)));
        }
        if (exec.interactive_mode)
            value.add("interactiveMode", YamlValue::text(std::string(interactive_mode_text(*exec.interactive_mode))));
        if (exec.provide_cluster_info) value.add("provideClusterInfo", YamlValue::boolean(true));
        add_extra(value, exec.extra);
        out.add("exec", std::move(value));
    }
    add_extra(out, details.extra);
    return out;
}

YamlValue write_context(const ContextDetails& details) {
    YamlValue out = YamlValue::mapping();
    out.add("cluster", YamlValue::text(details.cluster));
    add_text(out, "user", details.user);
    add_text(out, "namespace", details.namespace_name);
    add_extra(out, details.extra);
    return out;
}

// Inverse of read_named_list, and details_key must be the same as there. The name is written even
// when it is empty; the details key only when the entry has details.
template <typename Details, typename Write>
YamlValue write_named_list(const std::vector<Named<Details>>& list, std::string details_key, Write&& write) {
    YamlValue::Sequence items;
    for (const auto& entry : list) {
        YamlValue item = YamlValue::mapping();
        item.add("name", YamlValue::text(entry.name));
        if (entry.details) item.add(details_key, write(*entry.details));
        add_extra(item, entry.extra);
        items.push_back(std::move(item));
    }
    return YamlValue::sequence(std::move(items));
}

template <typename Details>
void append_missing(std::vector<Named<Details>>& into, std::vector<Named<Details>>&& from) {
    // Starts with the names already in the target, so the first list wins as a whole entry: fields
    // of two entries with one name are not combined. With [a, b] and [b, c, c] the result is [a,
    // b, c], as each added name joins the set too. Duplicates already in the first list stay.
    std::set<std::string> names;
    for (const auto& entry : into) names.insert(entry.name);
    for (auto& entry : from) {
        // insert copies the name before the entry is moved away; the order matters because the
        // move may empty the name.
        if (names.insert(entry.name).second) into.push_back(std::move(entry));
    }
}

// Gives the first entry with that name, or null. The pointer refers into the vector, so it holds
// only until the vector changes or is destroyed.
template <typename Details>
const Named<Details>* find_named(const std::vector<Named<Details>>& list, std::string_view name) {
    auto found = std::ranges::find_if(list, [&](const Named<Details>& entry) { return entry.name == name; });
    return found == list.end() ? nullptr : &*found;
}

// Turns a relative path into one based on folder: "../pki/ca.crt" with folder "/etc/kube" becomes
// "/etc/pki/ca.crt". Unset, empty and absolute paths stay as they are; joining an empty one would
// turn it into the folder itself. The ".." is removed from the text alone, without asking the file
// system, so symbolic links are not followed.
void resolve_relative(std::optional<std::string>& file, const std::filesystem::path& folder) {
    if (!file || file->empty()) return;
    std::filesystem::path path(*file);
    if (path.is_relative()) *file = (folder / path).lexically_normal().string();
}

}  // namespace

// The three lookups return pointers into this Kubeconfig, or null when no entry has the name; a
// merge that adds entries can make earlier pointers stale.
const NamedCluster* Kubeconfig::find_cluster(std::string_view name) const { return find_named(clusters, name); }
const NamedUser* Kubeconfig::find_user(std::string_view name) const { return find_named(users, name); }
const NamedContext* Kubeconfig::find_context(std::string_view name) const { return find_named(contexts, name); }

// Works on text alone and knows no folder, so relative file paths stay as written;
// read_kubeconfig_file resolves them. The size is tested before the parser sees the text, and the
// parser gets a separate bound for the expanded size, since YAML aliases can make a small text
// large.
base::Result<Kubeconfig> parse_kubeconfig(std::string_view text, std::size_t max_bytes) {
    if (text.size() > max_bytes) return base::fail(fmt::format("kubeconfig is larger than {} bytes", max_bytes));
    auto document =
        yaml::parse_yaml(text, yaml::limits_for_text(text.size(), max_bytes, max_kubeconfig_expanded_bytes));
    if (!document) return base::fail(document.error().text());
    const Node& root = document->root();
    // Tested before read_mapping so that an empty text gets its own message instead of "expected a
    // mapping".
    if (root.is_empty_plain()) return base::fail("kubeconfig holds no YAML document");
    Kubeconfig out;
    auto status = read_mapping(
        root, "kubeconfig", out.extra,
        [&](const std::string& key, const Node& value, const std::string& in) -> Read<bool> {
            if (key == "apiVersion") KUBE_TRY_ASSIGN(out.api_version, read_text(value, in));
            else if (key == "kind") KUBE_TRY_ASSIGN(out.kind, read_text(value, in));
            else if (key == "current-context") KUBE_TRY_ASSIGN(out.current_context, read_text(value, in));
            else if (key == "clusters")
                KUBE_TRY_ASSIGN(out.clusters,
                                read_named_list<ClusterDetails>(value, in, "cluster", read_cluster_details));
            else if (key == "users")
                KUBE_TRY_ASSIGN(out.users, read_named_list<UserDetails>(value, in, "user", read_user_details));
            else if (key == "contexts")
                KUBE_TRY_ASSIGN(out.contexts,
                                read_named_list<ContextDetails>(value, in, "context", read_context_details));
            else if (key == "preferences" || key == "extensions") {
                if (is_plain_null(value)) return true;
                // Preferences and extensions are kept as untyped YAML values and written back as
                // such, so their inner keys are not interpreted.
                auto read = yaml::read_yaml_value(value);
                if (!read) return std::unexpected(at(in, read.error().text()));
                (key == "preferences" ? out.preferences : out.extensions) = std::move(*read);
            } else return false;
            return true;
        });
    if (!status) return std::unexpected(std::move(status.error()));
    return out;
}

base::Result<std::string> read_limited_file(const std::filesystem::path& path, std::size_t max_bytes,
                                            std::string_view what) {
    std::error_code error;
    // On Linux a folder can be opened as a stream and then fails only at the read, so it is ruled
    // out first with a clear message. A failing test counts as "not a folder" and leaves the error
    // to the opening below.
    if (std::filesystem::is_directory(path, error))
        return base::fail(fmt::format("failed to read {} '{}': it is a folder", what, path.string()));
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return base::fail(fmt::format("failed to read {} '{}': {}", what, path.string(),
                                      std::error_code(errno, std::generic_category()).message()));
    std::string text;
    // A file within the bound is read into room made once, not grown a
    // chunk at a time (a kubeconfig near the bound is tens of megabytes).
    // The size is only a hint: the bound is checked on what is read.
    if (auto size = std::filesystem::file_size(path, error); !error && size <= max_bytes) text.reserve(size);
    char buffer[65536];
    // The last chunk is usually short: read() then reports failure though gcount() is above 0, and
    // without the second test those bytes would be lost. A file of 70000 bytes gives 65536, then
    // 4464, then 0, which ends the loop.
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(file.gcount()));
        // Tested after each chunk, so a file that grows while it is read, or one that reports no
        // true size, is stopped at most one buffer past the bound.
        if (text.size() > max_bytes)
            return base::fail(fmt::format("{} '{}' is larger than {} bytes", what, path.string(), max_bytes));
    }
    // Reaching the end sets only the eof and fail bits; bad() marks a real read error, which would
    // otherwise pass as a shorter file.
    if (file.bad()) return base::fail(fmt::format("failed to read {} '{}'", what, path.string()));
    return text;
}

base::Result<Kubeconfig> read_kubeconfig_file(const std::filesystem::path& path) {
    auto text = read_limited_file(path, max_kubeconfig_bytes, "kubeconfig");
    if (!text) return std::unexpected(std::move(text.error()));
    auto config = parse_kubeconfig(*text);
    if (!config)
        return std::unexpected(
            std::move(config.error()).context(fmt::format("failed to parse kubeconfig '{}'", path.string())));
    std::error_code error;
    // The path is made absolute before its folder is taken: for a bare "config" parent_path()
    // would be empty, and the paths inside would still depend on the working directory.
    std::filesystem::path folder = std::filesystem::absolute(path, error).parent_path();
    // Only these four fields are resolved: the certificate authority of a cluster, and the client
    // certificate, client key and token file of a user.
    for (auto& cluster : config->clusters)
        if (cluster.details) resolve_relative(cluster.details->certificate_authority, folder);
    for (auto& user : config->users) {
        if (!user.details) continue;
        resolve_relative(user.details->client_certificate, folder);
        resolve_relative(user.details->client_key, folder);
        resolve_relative(user.details->token_file, folder);
    }
    return config;
}

// The three lists are written even when empty, the other root keys only when set. The returned
// text contains the secrets in clear.
base::Result<std::string> kubeconfig_to_yaml(const Kubeconfig& config) {
    YamlValue root = YamlValue::mapping();
    root.add("clusters", write_named_list(config.clusters, "cluster", write_cluster));
    root.add("users", write_named_list(config.users, "user", write_user));
    root.add("contexts", write_named_list(config.contexts, "context", write_context));
    add_text(root, "current-context", config.current_context);
    if (config.preferences) root.add("preferences", *config.preferences);
    if (config.extensions) root.add("extensions", *config.extensions);
    add_text(root, "kind", config.kind);
    add_text(root, "apiVersion", config.api_version);
    add_extra(root, config.extra);
    auto text = yaml::emit_yaml(root);
    if (!text) return base::fail(text.error());
    return std::move(*text);
}

// Both arguments are taken by value, so the caller's objects stay untouched unless moved in. The
// checks run before anything is changed, and a kind or version set on one side only is no
// conflict.
base::Result<Kubeconfig> merge_kubeconfigs(Kubeconfig first, Kubeconfig second) {
    if (first.kind && second.kind && *first.kind != *second.kind)
        return base::fail(fmt::format("kubeconfigs of different kinds cannot be merged: {} and {}",
                                      yaml::quoted_excerpt(*first.kind), yaml::quoted_excerpt(*second.kind)));
    if (first.api_version && second.api_version && *first.api_version != *second.api_version)
        return base::fail(fmt::format("kubeconfigs of different API versions cannot be merged: {} and {}",
                                      yaml::quoted_excerpt(*first.api_version),
                                      yaml::quoted_excerpt(*second.api_version)));
    append_missing(first.clusters, std::move(second.clusters));
    append_missing(first.users, std::move(second.users));
    append_missing(first.contexts, std::move(second.contexts));
    // For the single fields the first config wins whenever it has a value, even an empty text; the
    // second only fills gaps. Merging more than two configs therefore means folding from the left,
    // with the one that should win first.
    if (!first.current_context) first.current_context = std::move(second.current_context);
    if (!first.preferences) first.preferences = std::move(second.preferences);
    if (!first.extensions) first.extensions = std::move(second.extensions);
    if (!first.kind) first.kind = std::move(second.kind);
    if (!first.api_version) first.api_version = std::move(second.api_version);
    return first;
}

}  // namespace installer_commons::platform::kube
