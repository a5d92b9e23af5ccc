// Helpers of the access-control unit tests: the logs sent to standard error,
// where a death test reads them.
#pragma once

#include "config/server_config.h"
#include "request/logs.h"
#include "server/platform.h"
#include "server/response_stream.h"
#include "util/test_support.h"

namespace quillsrv {

// Sends both logs to standard error, where a death test reads them, and
// returns a response stream that appends there too (so that the page, which
// is written when the stream is flushed, cannot overwrite earlier log
// lines). Call it inside the death-test statement.
inline ResponseStream& logs_to_standard_error() {
    server_settings.error_log_path = "/dev/stderr";
    server_settings.transfer_log_path = "/dev/stderr";
    open_logs();
    static ResponseStream page;
    page.fd = open_for_append("/dev/stderr");
    return page;
}

}  // namespace quillsrv
