// Decodes arbitrary bytes as both kinds of upstream body. Must never crash or read out of
// bounds; a body that fails the syntax check must leave the record as fresh as it came; every
// stored text must be valid UTF-8 and every instant's nanoseconds in range; the lookup's small
// record must get the OS type and the outcome of the whole agent document.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upstream/json_reader.h"

namespace {

using atera::Agent;
using atera::Alert;
using atera::AteraAlerts;
using atera::DecodeStatus;
using atera::esAteraAgent;
using atera::esAteraAgentOSType;
using atera::Instant;

// Aborts in every build, where an assert would vanish under NDEBUG, so the fuzzer records the
// input as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// Strict check, one sequence per turn: the lead byte gives the length, then each following byte
// must lie in its range. Overlong forms, surrogates and code points above U+10FFFF fail; empty
// text passes.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // 0 marks a byte that can't start a sequence: a stray continuation byte (80 to BF), C0 and C1,
    // which could only start overlong forms, and F5 upwards.
    std::size_t len = c < 0x80                 ? 1
                      : c >= 0xC2 && c <= 0xDF ? 2
                      : c >= 0xE0 && c <= 0xEF ? 3
                      : c >= 0xF0 && c <= 0xF4 ? 4
                                               : 0;
    // Must come before the inner loop, which reads up to s[i + len - 1] without a bounds check of
    // its own.
    if (len == 0 || i + len > s.size()) return false;
    // Four lead bytes narrow the range of the second byte only. ED A0 80 would encode the
    // surrogate U+D800: hi becomes 9F, A0 is above it, and the text is refused.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

// A fresh instant holds kZeroInstantUnix and no zone, so comparing with a value-initialised number
// would not do.
bool freshInstant(const Instant& t) {
  return t.unixSeconds == atera::kZeroInstantUnix && t.nanos == 0 && t.zone == nullptr;
}

void checkInstant(const Instant& t) { check(t.nanos >= 0 && t.nanos <= 999999999); }

void checkAlert(const Alert& a) {
  for (const std::string* s :
       {&a.Source, &a.Title, &a.Severity, &a.DeviceGUID, &a.AdditionalInfo, &a.AlertCategoryID,
        &a.AlertMessage, &a.DeviceName, &a.BusinessNumber, &a.CustomerName, &a.OSType}) {
    check(validUtf8(*s));
  }
  for (const Instant* t : {&a.Created, &a.SnoozedEndDate, &a.ArchivedDate}) checkInstant(*t);
}

// A text or instant field added to Agent is checked only once it is listed here.
void checkAgent(const Agent& g) {
  for (const std::string* s : {&g.SfID, &g.MachineID, &g.CustomerName, &g.AgentName, &g.OS,
                               &g.OSType, &g.LastLoginUser, &g.ProcessorClock}) {
    check(validUtf8(*s));
  }
  for (const auto* list : {&g.MACAddresses, &g.IPAddresses}) {
    for (const std::string& s : *list) check(validUtf8(s));
  }
  for (const Instant* t :
       {&g.LastPatchManagementReceived, &g.Created, &g.Modified, &g.LastRebootTime}) {
    checkInstant(*t);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  // Each decode gets a new record, so nothing left from an earlier one can hide a partial write.
  AteraAlerts page;
  const DecodeStatus pageStatus = atera::decodeJson(body, page).status;
  if (pageStatus == DecodeStatus::kSyntaxError) {
    check(page.Items.empty() && page.TotalItemCount == 0 && page.Page == 0 &&
          page.ItemsInPage == 0 && page.TotalPages == 0 && page.PrevLink.empty() &&
          page.NextLink.empty());
  }
  // Runs whatever the status, so fields filled before a decode failed are held to the same rules.
  check(validUtf8(page.PrevLink) && validUtf8(page.NextLink));
  for (const Alert& a : page.Items) checkAlert(a);

  esAteraAgent doc;
  const atera::DecodeOutcome docOutcome = atera::decodeJson(body, doc);
  const DecodeStatus docStatus = docOutcome.status;
  esAteraAgentOSType small;
  const atera::DecodeOutcome smallOutcome = atera::decodeJson(body, small);
  // Compared on failure too: both records must agree on status, detail and whatever OS type was
  // stored by then.
  check(smallOutcome.status == docStatus && smallOutcome.detail == docOutcome.detail &&
        small.Source.OSType == doc.Source.OSType);
  // The syntax check does not depend on the record.
  check((docStatus == DecodeStatus::kSyntaxError) == (pageStatus == DecodeStatus::kSyntaxError));
  if (docStatus == DecodeStatus::kSyntaxError) {
    const Agent& g = doc.Source;
    check(doc.Index.empty() && doc.Type.empty() && doc.ID.empty() && doc.Version == 0 &&
          doc.SeqNo == 0 && doc.PrimaryTerm == 0 && !doc.Found);
    check(g.SfID.empty() && g.AgentID == 0 && g.OSType.empty() && g.OS.empty() &&
          g.MACAddresses.empty() && g.IPAddresses.empty() && !g.RebootNeeded &&
          freshInstant(g.Created) && freshInstant(g.LastRebootTime) && g.Memory == 0);
  }
  check(validUtf8(doc.Index) && validUtf8(doc.Type) && validUtf8(doc.ID));
  checkAgent(doc.Source);
  return 0;
}
