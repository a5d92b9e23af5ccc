// The variable lists of CGI and old-style scripts.
#include "cgi/cgi_environment.h"

#include <cstdlib>

#include "access/basic_auth.h"
#include "config/resource_config.h"
#include "config/server_config.h"
#include "request/error_pages.h"
#include "request/name_translation.h"
#include "request/request_state.h"

namespace quillsrv {

namespace {
// Room reserved by each builder: one growth of the list per builder.
constexpr std::size_t common_var_count = 9;
// add_cgi_vars appends nine entries at most, so this also leaves room for the four of
// add_application_vars, whose own reserve then finds the space already there.
constexpr std::size_t cgi_var_count = 18;
constexpr std::size_t application_var_count = 4;

// The only variable of the server's own environment a script sees.
std::string_view server_path_variable() {
    // getenv returns null when PATH is unset; the result is then an empty view and the script gets
    // "PATH=". Otherwise the view points into the process environment, so callers copy it at once
    // through make_env_str.
    const char* path = std::getenv("PATH");
    return path != nullptr ? std::string_view(path) : std::string_view();
}

// The "=" belongs to the prefix: without it, "HTTP_PROXY_CONNECTION=x" would be dropped as well.
bool is_proxy_variable(const std::string& entry) { return entry.starts_with("HTTP_PROXY="); }
}  // namespace

std::string make_env_str(std::string_view name, std::string_view value) {
    std::string entry;
    entry.reserve(name.size() + value.size() + 1);
    entry.append(name);
    entry += '=';
    entry.append(value);
    return entry;
}

void drop_proxy_variable(VariableList& list) { std::erase_if(list, is_proxy_variable); }

VariableList add_common_vars(VariableList list) {
    // The later builders do not filter, so a list holding request headers has to pass through here
    // before it reaches a script.
    drop_proxy_variable(list);
    list.reserve(list.size() + common_var_count);
    list.push_back(make_env_str("PATH", server_path_variable()));
    list.push_back(make_env_str("SERVER_SOFTWARE", server_software));
    list.push_back(make_env_str("SERVER_NAME", server_settings.server_name.value_or("")));
    list.push_back(make_env_str("SERVER_PORT", std::to_string(server_settings.port)));
    list.push_back(make_env_str("REMOTE_HOST", request.remote_host));
    list.push_back(make_env_str("REMOTE_ADDR", request.remote_addr.value_or("")));
    if (!request.auth_user.empty()) list.push_back(make_env_str("REMOTE_USER", request.auth_user));
    // Depends on the setting alone, so AUTH_TYPE can be present while REMOTE_USER is absent.
    if (auth_settings.auth_type) list.push_back(make_env_str("AUTH_TYPE", *auth_settings.auth_type));
    // A client forwarded by a trusted proxy has no identity to ask for.
    if (server_settings.identity_check && request.remote_ident)
        list.push_back(make_env_str("REMOTE_IDENT", *request.remote_ident));
    return list;
}

VariableList add_cgi_vars(VariableList list, std::string_view method, const std::string& script_path,
                          const std::string& path_info, std::string_view query_args, bool& feed_flag) {
    list.reserve(list.size() + cgi_var_count);
    list.push_back(make_env_str("GATEWAY_INTERFACE", "CGI/1.1"));
    list.push_back(make_env_str("SERVER_PROTOCOL", request.simple_request ? "HTTP/0.9" : "HTTP/1.0"));
    list.push_back(make_env_str("REQUEST_METHOD", method));

    // file_path_to_url rewrites its argument in place, and script_path must stay a file path for
    // the caller.
    std::string script_name = script_path;
    file_path_to_url(script_name);
    list.push_back(make_env_str("SCRIPT_NAME", script_name));

    if (!path_info.empty()) {
        list.push_back(make_env_str("PATH_INFO", path_info));
        // Translated as a request's URL path would be; the kind is of no
        // interest here, and a path that cannot be translated stays as it is.
        std::string translated = path_info;
        url_to_file_path(translated);
        list.push_back(make_env_str("PATH_TRANSLATED", translated));
    }
    list.push_back(make_env_str("QUERY_STRING", query_args));

    // Assigned in both directions, so the caller's earlier value has no effect. The comparison is
    // case-sensitive: "post" is not fed. run_cgi_script opens the feed pipe by this flag.
    feed_flag = method == "POST" || method == "PUT";
    if (feed_flag) {
        // Must run before the script's answer is read: scan_script_header clears the type and
        // relay_script_answer sets the length to -1, both in this same request record.
        list.push_back(make_env_str("CONTENT_TYPE", request.content_type));
        list.push_back(make_env_str("CONTENT_LENGTH", std::to_string(request.content_length)));
    }
    return list;
}

VariableList add_application_vars(VariableList list, std::string_view script_file) {
    list.reserve(list.size() + application_var_count);
    list.push_back(make_env_str("SCRIPT_FILENAME", script_file));
    list.push_back(make_env_str("REQUEST_URI", request.request_uri));
    list.push_back(make_env_str("DOCUMENT_ROOT", resource_settings.document_root));
    list.push_back(make_env_str("REDIRECT_STATUS", "200"));
    return list;
}

VariableList set_env_TARN() {
    // Starts from an empty list, not from the request's headers, so there is no HTTP_PROXY entry
    // to drop.
    VariableList list;
    list.reserve(5);
    list.push_back(make_env_str("PATH", server_path_variable()));
    list.push_back(make_env_str("DOCUMENT_ROOT", resource_settings.document_root));
    list.push_back(make_env_str("SERVER_ROOT", server_settings.server_root));
    list.push_back(make_env_str("REMOTE_HOST", request.remote_host));
    // "www" and port 80 give "SERVER_NAME=www:80"; an unset name leaves ":80" as the value. The
    // cut below works from the end, so a long name loses its port first: "SERVER_NAME=" takes 12
    // of the 255 characters and leaves 243 for the value.
    std::string server_name = make_env_str(
        "SERVER_NAME", server_settings.server_name.value_or("") + ":" + std::to_string(server_settings.port));
    // The entry is formatted into a text of the configuration size.
    if (server_name.size() > text_size - 1) server_name.resize(text_size - 1);
    list.push_back(std::move(server_name));
    return list;
}

}  // namespace quillsrv
