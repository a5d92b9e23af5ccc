// The resource configuration file, then lookups in the tables it filled:
// translation of a few URLs, listing items and types.
#include "config/mime_types.h"
#include "config/resource_config.h"
#include "config/server_config.h"
#include "fuzz_support.h"
#include "listing/index_settings.h"
#include "request/name_translation.h"
#include "request/request_state.h"

using namespace quillsrv;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_fuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::reset_for_input();
    // Set after the reset, which replaces server_settings as a whole and loads the root's own
    // files; a path set earlier would be lost.
    server_settings.resource_config_path = fuzz::write_input("fz/srm.cnf", data, size);
    // The reset has filled these tables from the root's own resource file. They are emptied so
    // that the size check and the lookups below see what the input put there.
    alias_table = AliasTable{};
    clear_index_settings();
    // An input that ends the process while it is parsed throws out of this body, so the check and
    // the lookups run only after parse_resource_config has returned.
    fuzz::runs_to_end([] {
        parse_resource_config(fuzz::discard());
        fuzz::check(alias_table.aliases.size() <= alias_table_size && alias_table.redirects.size() <= alias_table_size,
                    "the alias tables stay within their size", server_settings.resource_config_path);
        for (const char* url : {"/", "/a.txt", "/icons/x.gif", "/cgi-bin/x/y", "/go/there", "/x/../../y"}) {
            std::string path = url;
            url_to_file_path(path);
        }
        const std::string file = resource_settings.document_root + "/x.html";
        lookup_index_item(IndexList::icons, file, false);
        lookup_index_item(IndexList::descriptions, file, false);
        entry_is_ignored(file);
        index_flags_for(resource_settings.document_root + "/");
        request.content_encoding.clear();
        find_file_type("x.tar.gz", true);
    });
    return 0;
}
