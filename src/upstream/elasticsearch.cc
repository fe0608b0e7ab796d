/*
 * Turns a device's agent id into one authenticated GET and reduces the JSON reply to an OS type
 * string. The blocking lookup is a wrapper: it encodes the credential, queues the asynchronous
 * lookup, then runs the session until that completes. No state is kept here between calls.
 */
#include "upstream/elasticsearch.h"

#include <openssl/evp.h>

#include "base/text.h"
#include "upstream/json_reader.h"
#include "upstream/records.h"
#include "upstream/rest.h"

namespace atera {

std::string basicAuth(const std::string& user, const std::string& pass) {
  const std::string plain = user + ":" + pass;
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes: "ab:c" is 4 bytes, so 9 here, cut to 8 below.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string agentDocumentURL(const std::string& URL, const std::string& id) {
  constexpr std::string_view kPath = "/atera-agents/_doc/";
  std::string url;
  // Worst case: every id byte becomes three characters.
  url.reserve(URL.size() + kPath.size() + id.size() * 3);
  url.append(URL).append(kPath);
  for (unsigned char c : id) {
    // "." is escaped too, so "a.b/c" becomes "a%2Eb%2Fc" and a slash can't split the segment.
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~';
    if (unreserved) {
      url.push_back(static_cast<char>(c));
    } else {
      appendPercentEscape(url, c);
    }
  }
  return url;
}

void getOSTypeAsync(HttpSession& session, const std::string& URL,
                    const std::string& basicCredential, const std::string& id,
                    std::function<void(OSTypeAnswer)> done) {
  getRestMethodAsync(session, kUpstreamElasticsearch, agentDocumentURL(URL, id),
                     RequestHeader{"Authorization", "Basic " + basicCredential, true},
                     [done = std::move(done)](HttpAnswer answer) {
                       esAteraAgentOSType doc;
                       // The status doesn't matter here: an error answer without "_source"
                       // simply yields "".
                       (void)decodeJson(answer.body, doc);
                       // Nothing reads the body once decoded: it goes now, not with the answer.
                       std::string().swap(answer.body);
                       // An empty OS type alone is ambiguous; the answer's status and failure tell
                       // a missing document from a failed request.
                       done(OSTypeAnswer{std::move(answer), std::move(doc.Source.OSType)});
                     });
}

std::string getOSType(HttpSession& session, const std::string& URL, const std::string& Username,
                      const std::string& Password, const std::string& id) {
  std::string out;
  getOSTypeAsync(session, URL, basicAuth(Username, Password), id,
                 [&out](OSTypeAnswer answer) { out = std::move(answer.os_type); });
  // Also drives anything else queued on this session; `out` stays empty if it is cancelled first.
  session.run();
  return out;
}

}  // namespace atera
