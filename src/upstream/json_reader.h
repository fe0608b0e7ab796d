// Fills the upstream records from a response body, by the exporter's own JSON rules: an
// up-front syntax check, case-insensitive member matching, type problems that leave a field
// and go on, and time members that stop the whole decoding when unreadable.
//
// Thread-safe: no state is shared between calls.
#pragma once

#include <string>
#include <string_view>

#include "base/zone.h"
#include "upstream/records.h"

namespace atera {

enum class DecodeStatus {
  kOk,           // filled without problem
  kSyntaxError,  // the body failed the syntax check; the record is untouched
  kTypeProblem,  // some member had a value of the wrong kind; that field was left alone
  kStopped,      // an unreadable time ended the decoding; what came before it was kept
};

struct DecodeOutcome {
  DecodeStatus status = DecodeStatus::kOk;
  std::string detail;  // the first problem, in words; empty for kOk
};

// Decodes `body` into `out`, which the caller has made fresh. Callers in the exporter ignore
// the outcome and read whatever the record holds. A time with a numeric offset is shown in
// `localZone` when that zone has the same offset then (see parseRfc3339); without one, always
// in a fixed zone.
DecodeOutcome decodeJson(std::string_view body, AteraAlerts& out,
                         const ZonePtr& localZone = nullptr);
DecodeOutcome decodeJson(std::string_view body, esAteraAgent& out,
                         const ZonePtr& localZone = nullptr);
// The same walk as for an esAteraAgent, storing only `_source.OSType`: the outcome (status and
// detail) and the OS type are those the whole record would get. Allocates nothing but the OS
// type, a member name with escapes and the words of a problem.
DecodeOutcome decodeJson(std::string_view body, esAteraAgentOSType& out);

}  // namespace atera
