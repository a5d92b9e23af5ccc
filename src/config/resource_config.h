// The resource configuration file: document root, aliases, redirects,
// types and the server-wide listing settings.
#pragma once

#include <string>
#include <vector>

#include "server/response_stream.h"

namespace quillsrv {

struct ResourceSettings {
    std::string directory_index = "index.html";
    std::string access_file_name = "htaccess";
    std::string document_root = "/quillsrv/docs";
    std::string default_type = "text/html";
    std::string default_icon;
};
extern ResourceSettings resource_settings;

enum AliasKind { alias_document = 0, alias_old_script = 1, alias_script = 2 };

struct AliasEntry {
    std::string fake_name;
    std::string real_name;
    int kind = alias_document;
};
struct RedirectEntry {
    std::string fake_name;
    std::string target_url;
};
// Each table holds at most this many entries; a configuration line that
// would add one more is refused with a syntax error.
constexpr std::size_t alias_table_size = 20;

struct AliasTable {
    std::vector<AliasEntry> aliases;
    std::vector<RedirectEntry> redirects;
    int alias_depth = 0;
};
extern AliasTable alias_table;

// Reads resource_config_path; every error ends the process with status 1.
void parse_resource_config(ResponseStream& messages);
// Appends an alias; a relative real path is joined to the server root
// (script kinds) or the document root (documents). False when full.
bool append_alias(std::string_view fake_name, std::string_view real_path, int kind);
// Appends a redirect; false when the table is full.
bool append_redirect(std::string_view fake_name, std::string_view target_url);

}  // namespace quillsrv
