// The request record of this process.
#include "request/request_state.h"

namespace quillsrv {

// Keeps the one request record and empties its per-response fields, so nothing from an earlier
// request line reaches the next answer.
RequestState request;

void reset_response_group() {
    request.content_type.clear();
    request.last_modified.clear();
    request.content_range.clear();
    request.auth_line.clear();
    request.content_encoding.clear();
    request.location.clear();
    request.if_modified_since.clear();
    // Zero is a valid length, so -1 marks none.
    request.content_length = -1;
    request.status_line.reset();
    request.extra_headers.reset();
    request.header_env.clear();
}

}  // namespace quillsrv
