// Our own decoder rather than a JSON library: none applies these rules as a whole (member
// matching that ignores case, time members read from their raw bytes that stop the decoding,
// strict int64 fields, invalid UTF-8 kept as U+FFFD, 10,000-deep nesting without recursion).
//
// The body is first checked whole (json_syntax), so the walk below can rely on it being
// well-formed. The walk reads straight from the body: a record's members are matched against a
// static table of its fields, matched values are decoded in place (a text assigned from the
// body's bytes, or unescaped straight into its field), and everything else is skipped by a
// loop that counts brackets. It only recurses into matched fields, whose depth is bounded by
// the records themselves. A field the record does not keep (the lookup's small record keeps
// only the OS type) is checked as its kind requires and passed over without being stored.
#include "upstream/json_reader.h"

#include <charconv>
#include <span>
#include <type_traits>
#include <variant>

#include "upstream/json_scan.h"
#include "upstream/json_syntax.h"
#include "upstream/json_text.h"
#include "upstream/time_parse.h"

namespace atera {
namespace {

// The target of a member that accepts an object and keeps none of it (`HardwareDisks`).
struct EmptyObject {};

// The kinds of value a field takes.
enum class ValueKind { kText, kInt, kBool, kTime, kTextList, kAlertList, kRecord, kEmptyObject };

// The target of a member whose value is checked as a field of `kind` would take it, with the
// same problems and the same stop, and not stored.
struct Unkept {
  ValueKind kind;
};

template <class R>
using Target = std::variant<std::string R::*, int64_t R::*, bool R::*, Instant R::*,
                            std::vector<std::string> R::*, std::vector<Alert> R::*, Agent R::*,
                            AgentOSType R::*, EmptyObject, Unkept>;

template <class R>
constexpr ValueKind kindOf(const Target<R>& target) {
  switch (target.index()) {
    case 0:
      return ValueKind::kText;
    case 1:
      return ValueKind::kInt;
    case 2:
      return ValueKind::kBool;
    case 3:
      return ValueKind::kTime;
    case 4:
      return ValueKind::kTextList;
    case 5:
      return ValueKind::kAlertList;
    case 6:
    case 7:
      return ValueKind::kRecord;
    case 8:
      return ValueKind::kEmptyObject;
    default:
      return std::get<Unkept>(target).kind;
  }
}

// One field of a record: the JSON key it is read from and where its value goes. Keys are ASCII
// and no two keys of one record differ only in case.
template <class R>
struct Field {
  std::string_view key;
  Target<R> target;
};

// Each table lists the record's fields in declaration order: the case-insensitive fallback
// takes the first match in this order.
constexpr Field<AteraAlerts> kAteraAlertsFields[] = {
    {"items", &AteraAlerts::Items},
    {"totalItemCount", &AteraAlerts::TotalItemCount},
    {"page", &AteraAlerts::Page},
    {"itemsInPage", &AteraAlerts::ItemsInPage},
    {"totalPages", &AteraAlerts::TotalPages},
    {"prevLink", &AteraAlerts::PrevLink},
    {"nextLink", &AteraAlerts::NextLink},
};

constexpr Field<Alert> kAlertFields[] = {
    {"AlertID", &Alert::AlertID},
    {"Code", &Alert::Code},
    {"Source", &Alert::Source},
    {"Title", &Alert::Title},
    {"Severity", &Alert::Severity},
    {"Created", &Alert::Created},
    {"SnoozedEndDate", &Alert::SnoozedEndDate},
    {"DeviceGuid", &Alert::DeviceGUID},
    {"AdditionalInfo", &Alert::AdditionalInfo},
    {"Archived", &Alert::Archived},
    {"AlertCategoryID", &Alert::AlertCategoryID},
    {"ArchivedDate", &Alert::ArchivedDate},
    {"TicketID", &Alert::TicketID},
    {"AlertMessage", &Alert::AlertMessage},
    {"DeviceName", &Alert::DeviceName},
    {"CustomerID", &Alert::CustomerID},
    {"BusinessNumber", &Alert::BusinessNumber},
    {"CustomerName", &Alert::CustomerName},
    {"FolderID", &Alert::FolderID},
    {"OSType", &Alert::OSType},
    {"PollingCyclesCount", &Alert::PollingCyclesCount},
};

constexpr Field<esAteraAgent> kEsAteraAgentFields[] = {
    {"_index", &esAteraAgent::Index},  {"_type", &esAteraAgent::Type},
    {"_id", &esAteraAgent::ID},        {"_version", &esAteraAgent::Version},
    {"_seq_no", &esAteraAgent::SeqNo}, {"_primary_term", &esAteraAgent::PrimaryTerm},
    {"found", &esAteraAgent::Found},   {"_source", &esAteraAgent::Source},
};

constexpr Field<Agent> kAgentFields[] = {
    {"sf_id", &Agent::SfID},
    {"MachineID", &Agent::MachineID},
    {"BusinessNumber", &Agent::BusinessNumber},
    {"AgentID", &Agent::AgentID},
    {"DeviceGuid", &Agent::DeviceGUID},
    {"FolderID", &Agent::FolderID},
    {"CustomerID", &Agent::CustomerID},
    {"CustomerName", &Agent::CustomerName},
    {"AgentName", &Agent::AgentName},
    {"SystemName", &Agent::SystemName},
    {"MachineName", &Agent::MachineName},
    {"DomainName", &Agent::DomainName},
    {"CurrentLoggedUsers", &Agent::CurrentLoggedUsers},
    {"ComputerDescription", &Agent::ComputerDescription},
    {"Monitored", &Agent::Monitored},
    {"LastPatchManagementReceived", &Agent::LastPatchManagementReceived},
    {"AgentVersion", &Agent::AgentVersion},
    {"Favorite", &Agent::Favorite},
    {"ThresholdID", &Agent::ThresholdID},
    {"MonitoredAgentID", &Agent::MonitoredAgentID},
    {"Created", &Agent::Created},
    {"Modified", &Agent::Modified},
    {"Online", &Agent::Online},
    {"ReportedFromIP", &Agent::ReportedFromIP},
    {"AppViewUrl", &Agent::AppViewURL},
    {"Motherboard", &Agent::Motherboard},
    {"Processor", &Agent::Processor},
    {"Memory", &Agent::Memory},
    {"Display", &Agent::Display},
    {"Sound", &Agent::Sound},
    {"ProcessorCoresCount", &Agent::ProcessorCoresCount},
    {"SystemDrive", &Agent::SystemDrive},
    {"ProcessorClock", &Agent::ProcessorClock},
    {"Vendor", &Agent::Vendor},
    {"VendorSerialNumber", &Agent::VendorSerialNumber},
    {"VendorBrandModel", &Agent::VendorBrandModel},
    {"ProductName", &Agent::ProductName},
    {"MacAddresses", &Agent::MACAddresses},
    {"IpAddresses", &Agent::IPAddresses},
    {"HardwareDisks", EmptyObject{}},
    {"OS", &Agent::OS},
    {"OSType", &Agent::OSType},
    {"WindowsSerialNumber", &Agent::WindowsSerialNumber},
    {"Office", &Agent::Office},
    {"OfficeSP", &Agent::OfficeSP},
    {"OfficeOEM", &Agent::OfficeOEM},
    {"OfficeSerialNumber", &Agent::OfficeSerialNumber},
    {"OSNum", &Agent::OSNum},
    {"LastRebootTime", &Agent::LastRebootTime},
    {"OSVersion", &Agent::OSVersion},
    {"OSBuild", &Agent::OSBuild},
    {"OfficeFullVersion", &Agent::OfficeFullVersion},
    {"LastLoginUser", &Agent::LastLoginUser},
    {"RebootNeeded", &Agent::RebootNeeded},
};

constexpr Unkept kUnkeptText{ValueKind::kText};
constexpr Unkept kUnkeptInt{ValueKind::kInt};
constexpr Unkept kUnkeptBool{ValueKind::kBool};
constexpr Unkept kUnkeptTime{ValueKind::kTime};
constexpr Unkept kUnkeptTextList{ValueKind::kTextList};

// The lookup's small records: the keys of esAteraAgent and Agent in the same order (so that the
// case-insensitive fallback picks the same field), each of the same kind, only OSType kept.
constexpr Field<esAteraAgentOSType> kEsAteraAgentOSTypeFields[] = {
    {"_index", kUnkeptText}, {"_type", kUnkeptText},
    {"_id", kUnkeptText},    {"_version", kUnkeptInt},
    {"_seq_no", kUnkeptInt}, {"_primary_term", kUnkeptInt},
    {"found", kUnkeptBool},  {"_source", &esAteraAgentOSType::Source},
};

constexpr Field<AgentOSType> kAgentOSTypeFields[] = {
    {"sf_id", kUnkeptText},
    {"MachineID", kUnkeptText},
    {"BusinessNumber", kUnkeptText},
    {"AgentID", kUnkeptInt},
    {"DeviceGuid", kUnkeptText},
    {"FolderID", kUnkeptInt},
    {"CustomerID", kUnkeptInt},
    {"CustomerName", kUnkeptText},
    {"AgentName", kUnkeptText},
    {"SystemName", kUnkeptText},
    {"MachineName", kUnkeptText},
    {"DomainName", kUnkeptText},
    {"CurrentLoggedUsers", kUnkeptText},
    {"ComputerDescription", kUnkeptText},
    {"Monitored", kUnkeptBool},
    {"LastPatchManagementReceived", kUnkeptTime},
    {"AgentVersion", kUnkeptText},
    {"Favorite", kUnkeptBool},
    {"ThresholdID", kUnkeptInt},
    {"MonitoredAgentID", kUnkeptInt},
    {"Created", kUnkeptTime},
    {"Modified", kUnkeptTime},
    {"Online", kUnkeptBool},
    {"ReportedFromIP", kUnkeptText},
    {"AppViewUrl", kUnkeptText},
    {"Motherboard", kUnkeptText},
    {"Processor", kUnkeptText},
    {"Memory", kUnkeptInt},
    {"Display", kUnkeptText},
    {"Sound", kUnkeptText},
    {"ProcessorCoresCount", kUnkeptInt},
    {"SystemDrive", kUnkeptText},
    {"ProcessorClock", kUnkeptText},
    {"Vendor", kUnkeptText},
    {"VendorSerialNumber", kUnkeptText},
    {"VendorBrandModel", kUnkeptText},
    {"ProductName", kUnkeptText},
    {"MacAddresses", kUnkeptTextList},
    {"IpAddresses", kUnkeptTextList},
    {"HardwareDisks", EmptyObject{}},
    {"OS", kUnkeptText},
    {"OSType", &AgentOSType::OSType},
    {"WindowsSerialNumber", kUnkeptText},
    {"Office", kUnkeptText},
    {"OfficeSP", kUnkeptText},
    {"OfficeOEM", kUnkeptBool},
    {"OfficeSerialNumber", kUnkeptText},
    {"OSNum", kUnkeptInt},
    {"LastRebootTime", kUnkeptTime},
    {"OSVersion", kUnkeptText},
    {"OSBuild", kUnkeptText},
    {"OfficeFullVersion", kUnkeptText},
    {"LastLoginUser", kUnkeptText},
    {"RebootNeeded", kUnkeptBool},
};

// True when the two tables list the same keys in the same order, each of the same kind.
template <class A, class B, std::size_t N, std::size_t M>
constexpr bool sameMembers(const Field<A> (&a)[N], const Field<B> (&b)[M]) {
  if (N != M) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (a[i].key != b[i].key || kindOf<A>(a[i].target) != kindOf<B>(b[i].target)) return false;
  }
  return true;
}
static_assert(sameMembers(kEsAteraAgentFields, kEsAteraAgentOSTypeFields));
static_assert(sameMembers(kAgentFields, kAgentOSTypeFields));

template <class R>
std::span<const Field<R>> fieldsOf();
template <>
std::span<const Field<AteraAlerts>> fieldsOf() {
  return kAteraAlertsFields;
}
template <>
std::span<const Field<Alert>> fieldsOf() {
  return kAlertFields;
}
template <>
std::span<const Field<esAteraAgent>> fieldsOf() {
  return kEsAteraAgentFields;
}
template <>
std::span<const Field<Agent>> fieldsOf() {
  return kAgentFields;
}
template <>
std::span<const Field<esAteraAgentOSType>> fieldsOf() {
  return kEsAteraAgentOSTypeFields;
}
template <>
std::span<const Field<AgentOSType>> fieldsOf() {
  return kAgentOSTypeFields;
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// One walk over one checked body. Every decoding function returns false when a time member
// stopped the decoding; the callers then return at once, so nothing after it is read.
class Decoder {
 public:
  Decoder(std::string_view body, const ZonePtr& localZone) : s_(body), local_zone_(localZone) {}

  template <class R>
  DecodeOutcome run(R& record) {
    skipWs();
    DecodeOutcome outcome;
    if (!intoRecord(record, /*where=*/"")) {
      outcome.status = DecodeStatus::kStopped;
      outcome.detail = std::move(stop_);
    } else if (!problem_.empty()) {
      outcome.status = DecodeStatus::kTypeProblem;
      outcome.detail = std::move(problem_);
    }
    return outcome;
  }

 private:
  // --- Moving over the body (well-formed, so bounds follow from the grammar). ---

  void skipWs() {
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      ++p_;
    }
  }

  char peek() const { return s_[p_]; }

  // At an opening quote: returns the bytes between the quotes and moves past the closing one.
  // *plain tells whether they can be stored as they stand (ASCII without escapes).
  std::string_view rawString(bool* plain) {
    const std::size_t start = ++p_;
    bool isPlain = true;
    for (;;) {
      p_ = isPlain ? json_scan::findSpecial<false, true>(s_.data(), p_, s_.size())
                   : json_scan::findSpecial<false, false>(s_.data(), p_, s_.size());
      const char c = s_[p_];
      if (c == '"') break;
      isPlain = false;
      p_ += (c == '\\') ? 2 : 1;
    }
    *plain = isPlain;
    return s_.substr(start, p_++ - start);
  }

  void skipString() {
    ++p_;
    for (;;) {
      p_ = json_scan::findSpecial<false, false>(s_.data(), p_, s_.size());
      if (s_[p_] == '"') break;
      p_ += 2;
    }
    ++p_;
  }

  // At a number: returns its text.
  std::string_view numberToken() {
    const std::size_t start = p_;
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'))
        break;
      ++p_;
    }
    return s_.substr(start, p_ - start);
  }

  // Passes over one value of any kind without reading it; loops rather than recursing, since a
  // skipped value may nest as deep as the check allows.
  void skipValue() {
    char c = peek();
    if (c == '"') {
      skipString();
      return;
    }
    if (c != '{' && c != '[') {
      while (p_ < s_.size()) {
        c = s_[p_];
        if (c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
          break;
        ++p_;
      }
      return;
    }
    std::size_t depth = 0;
    do {
      c = s_[p_];
      if (c == '"') {
        skipString();
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        --depth;
      }
      ++p_;
    } while (depth > 0);
  }

  // --- Outcome bookkeeping. ---

  void typeProblem(std::string_view where, const char* expected) {
    if (!problem_.empty()) return;
    if (where.empty()) {
      problem_ = "top-level value: expected ";
    } else {
      problem_ = "member \"";
      problem_.append(where);
      problem_ += "\": expected ";
    }
    problem_ += expected;
    problem_ += ", got ";
    problem_ += kindName(peek());
  }

  static const char* kindName(char c) {
    switch (c) {
      case '"':
        return "a string";
      case '{':
        return "an object";
      case '[':
        return "an array";
      case 't':
      case 'f':
        return "a boolean";
      case 'n':
        return "null";
      default:
        return "a number";
    }
  }

  // --- Values into fields. Each starts at the value, ends just after it. A null field stands
  // for one the record does not keep: the value is checked the same way and not stored. ---

  bool intoText(std::string* field, std::string_view where) {
    switch (peek()) {
      case '"': {
        if (field == nullptr) {
          skipString();
          return true;
        }
        bool plain;
        std::string_view raw = rawString(&plain);
        if (plain) {
          field->assign(raw);
        } else {
          // The text is no longer than its raw bytes unless some are invalid UTF-8: one
          // allocation rather than one per doubling as it is appended.
          field->clear();
          field->reserve(raw.size());
          appendJsonText(*field, raw);
        }
        return true;
      }
      case 'n':
        p_ += 4;
        return true;
      default:
        typeProblem(where, "a string");
        skipValue();
        return true;
    }
  }

  bool intoInt(int64_t* field, std::string_view where) {
    char c = peek();
    if (c == 'n') {
      p_ += 4;
      return true;
    }
    if (c != '-' && !(c >= '0' && c <= '9')) {
      typeProblem(where, "an integer");
      skipValue();
      return true;
    }
    std::string_view token = numberToken();
    // Only an optional minus and digits count: 1.0 and 1e2 are not integers here.
    int64_t value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size()) {
      if (problem_.empty()) {
        problem_ = "member \"";
        problem_.append(where);
        problem_ += "\": number ";
        problem_.append(token);
        problem_ += " is not a signed 64-bit integer";
      }
      return true;
    }
    if (field != nullptr) *field = value;
    return true;
  }

  bool intoBool(bool* field, std::string_view where) {
    switch (peek()) {
      case 't':
        if (field != nullptr) *field = true;
        p_ += 4;
        return true;
      case 'f':
        if (field != nullptr) *field = false;
        p_ += 5;
        return true;
      case 'n':
        p_ += 4;
        return true;
      default:
        typeProblem(where, "a boolean");
        skipValue();
        return true;
    }
  }

  // A time member is read from the raw bytes of its string, escapes unresolved. Anything it
  // cannot read, including a value that is no string at all, ends the whole decoding.
  bool intoTime(Instant* field, std::string_view where) {
    char c = peek();
    if (c == 'n') {
      p_ += 4;
      return true;
    }
    std::string_view raw;
    if (c == '"') {
      bool plain;
      raw = rawString(&plain);
      if (field == nullptr ? isRfc3339(raw) : parseRfc3339(raw, local_zone_, field)) return true;
    }
    if (field != nullptr) *field = Instant{};
    stop_ = "member \"";
    stop_.append(where);
    if (c == '"') {
      stop_ += "\": unreadable time \"";
      stop_.append(raw);
      stop_ += "\"";
    } else {
      stop_ += "\": expected a time string, got ";
      stop_ += kindName(c);
    }
    return false;
  }

  // A repeated list member decodes over the elements already there and takes the later
  // array's length. When the decoding stops inside the array, the list is left as it stands:
  // the element being filled stays, and so do older elements past it.
  template <class T, class DecodeElement>
  bool intoList(std::vector<T>& list, std::string_view where, DecodeElement decodeElement) {
    char c = peek();
    if (c == 'n') {
      p_ += 4;
      list.clear();
      return true;
    }
    if (c != '[') {
      typeProblem(where, "an array");
      skipValue();
      return true;
    }
    ++p_;
    skipWs();
    std::size_t count = 0;
    if (peek() != ']') {
      for (;;) {
        skipWs();
        if (count >= list.size()) list.emplace_back();
        if (!decodeElement(list[count])) return false;
        ++count;
        skipWs();
        if (peek() == ',') {
          ++p_;
          continue;
        }
        break;
      }
    }
    ++p_;  // ']'
    list.resize(count);
    return true;
  }

  // A text list the record does not keep: the walk of intoList, each element checked as text.
  bool unkeptTextList(std::string_view where) {
    char c = peek();
    if (c == 'n') {
      p_ += 4;
      return true;
    }
    if (c != '[') {
      typeProblem(where, "an array");
      skipValue();
      return true;
    }
    ++p_;
    skipWs();
    if (peek() != ']') {
      for (;;) {
        skipWs();
        intoText(nullptr, where);
        skipWs();
        if (peek() == ',') {
          ++p_;
          continue;
        }
        break;
      }
    }
    ++p_;  // ']'
    return true;
  }

  bool intoUnkept(Unkept unkept, std::string_view where) {
    switch (unkept.kind) {
      case ValueKind::kText:
        return intoText(nullptr, where);
      case ValueKind::kInt:
        return intoInt(nullptr, where);
      case ValueKind::kBool:
        return intoBool(nullptr, where);
      case ValueKind::kTime:
        return intoTime(nullptr, where);
      case ValueKind::kTextList:
        return unkeptTextList(where);
      case ValueKind::kEmptyObject:
        return intoEmptyObject(where);
      case ValueKind::kAlertList:
      case ValueKind::kRecord:
        break;  // always kept: no table has them unkept
    }
    skipValue();
    return true;
  }

  template <class R>
  bool intoRecord(R& record, std::string_view where) {
    switch (peek()) {
      case '{':
        return members(record);
      case 'n':
        p_ += 4;
        return true;
      default:
        typeProblem(where, "an object");
        skipValue();
        return true;
    }
  }

  bool intoEmptyObject(std::string_view where) {
    char c = peek();
    if (c != '{' && c != 'n') typeProblem(where, "an object");
    skipValue();
    return true;
  }

  // --- Members of an object. ---

  template <class R>
  bool members(R& record) {
    ++p_;  // '{'
    skipWs();
    if (peek() == '}') {
      ++p_;
      return true;
    }
    const std::span<const Field<R>> fields = fieldsOf<R>();
    std::size_t hint = 0;
    for (;;) {
      skipWs();
      bool plain;
      std::string_view raw = rawString(&plain);
      skipWs();
      ++p_;  // ':'
      skipWs();
      const Field<R>* field = match(fields, raw, plain, hint);
      if (field == nullptr) {
        skipValue();
      } else if (!intoField(record, *field)) {
        return false;
      }
      skipWs();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      ++p_;  // '}'
      return true;
    }
  }

  // The field for a member name: the exact key first, else the first key equal ignoring case.
  // Members usually come in declaration order, so the exact search starts after the field last
  // matched; keys are unique, so where it starts does not change the result.
  template <class R>
  const Field<R>* match(std::span<const Field<R>> fields, std::string_view raw, bool plain,
                        std::size_t& hint) {
    std::string_view key = raw;
    if (!plain) {
      key_.clear();
      appendJsonText(key_, raw);
      key = key_;
    }
    const std::size_t n = fields.size();
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t i = hint + k < n ? hint + k : hint + k - n;
      if (fields[i].key == key) {
        hint = i + 1 < n ? i + 1 : 0;
        return &fields[i];
      }
    }
    for (const Field<R>& f : fields) {
      if (keyEqualFold(key, f.key)) return &f;
    }
    return nullptr;
  }

  template <class R>
  bool intoField(R& record, const Field<R>& field) {
    const std::string_view where = field.key;
    return std::visit(Overloaded{
                          [&](std::string R::*m) { return intoText(&(record.*m), where); },
                          [&](int64_t R::*m) { return intoInt(&(record.*m), where); },
                          [&](bool R::*m) { return intoBool(&(record.*m), where); },
                          [&](Instant R::*m) { return intoTime(&(record.*m), where); },
                          [&](std::vector<std::string> R::*m) {
                            return intoList(record.*m, where,
                                            [&](std::string& e) { return intoText(&e, where); });
                          },
                          [&](std::vector<Alert> R::*m) {
                            return intoList(record.*m, where,
                                            [&](Alert& e) { return intoRecord(e, where); });
                          },
                          [&](Agent R::*m) { return intoRecord(record.*m, where); },
                          [&](AgentOSType R::*m) { return intoRecord(record.*m, where); },
                          [&](EmptyObject) { return intoEmptyObject(where); },
                          [&](Unkept u) { return intoUnkept(u, where); },
                      },
                      field.target);
  }

  std::string_view s_;
  const ZonePtr& local_zone_;
  std::size_t p_ = 0;
  std::string key_;      // scratch for member names that need unescaping
  std::string problem_;  // the first type problem, in words
  std::string stop_;     // why the decoding stopped
};

template <class R>
DecodeOutcome decodeBody(std::string_view body, R& out, const ZonePtr& localZone) {
  std::string error;
  if (!checkJsonSyntax(body, &error)) {
    return DecodeOutcome{DecodeStatus::kSyntaxError, "syntax error: " + error};
  }
  Decoder decoder(body, localZone);
  return decoder.run(out);
}

}  // namespace

DecodeOutcome decodeJson(std::string_view body, AteraAlerts& out, const ZonePtr& localZone) {
  return decodeBody(body, out, localZone);
}

DecodeOutcome decodeJson(std::string_view body, esAteraAgent& out, const ZonePtr& localZone) {
  return decodeBody(body, out, localZone);
}

DecodeOutcome decodeJson(std::string_view body, esAteraAgentOSType& out) {
  return decodeBody(body, out, nullptr);
}

}  // namespace atera
