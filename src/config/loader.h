// Loads the whole configuration of a process in its fixed order.
#pragma once

#include "server/response_stream.h"

namespace quillsrv {

// Server configuration, MIME types, listing reset, resource configuration,
// access configuration. Any error ends the process inside its reader.
void load_configuration(ResponseStream& messages);

// A spare reads the configuration before its connection, and its
// connection only looks whether any of it has changed since:
//
// Loads the configuration as load_configuration does, but quietly and
// without ending the process: true when the result may stand for a reading
// at a later connection. False when a file is missing or wrong, anything
// was reported, or a file was changed so shortly before that a further
// change might leave its size and times as they are; the connection then
// loads the configuration itself, with its messages.
// `settled_ns`: how much older than the reading every file's times must be;
// any later change then gives a file other times, even where they count
// whole seconds only.
constexpr long long configuration_settled_ns = 2'000'000'000;
bool read_configuration_ahead(long long settled_ns = configuration_settled_ns);
// True when every file of the last reading ahead is as it was then (the
// same file, size and times) and every directory it required still is one.
bool configuration_unchanged();
// Takes a reading ahead for this connection: opens its own types file.
void use_configuration_read_ahead();

}  // namespace quillsrv
