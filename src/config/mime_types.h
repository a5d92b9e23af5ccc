// The MIME table: extension buckets from the types file, AddType and
// AddEncoding rules, and the lookup of a file name's type and encodings.
#pragma once

#include <string>
#include <string_view>

#include "server/response_stream.h"

namespace quillsrv {

constexpr const char* cgi_type = "application/x-httpd-cgi";
constexpr const char* parsed_type = "text/x-server-parsed-html";

// Reads types_config_path into an emptied table; ends the process with
// status 1 when the file cannot be opened.
void init_mime();
void add_type(std::string_view name_or_extension, std::string_view type, ResponseStream& messages);
void add_encoding(std::string_view extension, std::string_view encoding, ResponseStream& messages);
// Sets request.content_type; with `record`, appends the encodings found to
// request.content_encoding.
void find_file_type(std::string_view file_name, bool record);

}  // namespace quillsrv
