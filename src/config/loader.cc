// Loading the whole configuration of a process, in its fixed order.
#include "config/loader.h"

#include "config/access_config.h"
#include "config/mime_types.h"
#include "config/resource_config.h"
#include "config/server_config.h"
#include "listing/index_settings.h"

namespace quillsrv {

void load_configuration(ResponseStream& messages) {
    alias_table.aliases.clear();
    alias_table.redirects.clear();
    // The server configuration names the other files and sets the root that
    // script aliases are joined to.
    parse_server_config(messages);
    // The types file first: init_mime empties the rules that the resource
    // and access files add after it.
    init_mime();
    clear_index_settings();
    parse_resource_config(messages);
    // Last, so that its defaults, rules and redirects come after the
    // resource file's.
    parse_access_config(messages);
}

}  // namespace quillsrv
