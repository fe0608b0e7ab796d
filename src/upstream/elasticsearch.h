// The Elasticsearch lookup of one Atera agent document in the `atera-agents` index, for the
// operating-system type of an alert's device.
//
// Lookups are counted under kUpstreamElasticsearch. Thread-safe as their session: one thread
// per session.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "upstream/http_client.h"

namespace atera {

// GETs, at once on `session`, URL + "/atera-agents/_doc/" + id (percent-encoded as one path
// segment) with HTTP basic authentication and returns the `OSType` of the document's `_source`
// exactly as decoded; the empty text when the document, its source or the field is missing, the
// body doesn't decode, or no answer came.
std::string getOSType(HttpSession& session, const std::string& URL, const std::string& Username,
                      const std::string& Password, const std::string& id);

// What one lookup came to: its answer, and the OS type decoded from it.
struct OSTypeAnswer {
  HttpAnswer answer;    // its status, Retry-After and failure; its body is released once decoded
  std::string os_type;  // as getOSType gives it
};

// getOSType queued on `session` (getRestMethodAsync): `done` gets what it came to on the thread
// running the session. `basicCredential` is basicAuth(Username, Password), computed once per
// pass.
void getOSTypeAsync(HttpSession& session, const std::string& URL,
                    const std::string& basicCredential, const std::string& id,
                    std::function<void(OSTypeAnswer)> done);

// base64 (standard alphabet, "=" padding, no line breaks) of user + ":" + pass, byte for byte.
std::string basicAuth(const std::string& user, const std::string& pass);

// The document URL: every byte of `id` other than an ASCII letter, digit, "-", "_" or "~" is
// written as "%" and two upper-case hexadecimal digits.
std::string agentDocumentURL(const std::string& URL, const std::string& id);

}  // namespace atera
