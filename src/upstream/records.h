// The records read from the two upstream services: a page of Atera's alert listing and an
// Elasticsearch document holding one Atera agent, whole or as the one member a lookup uses.
// Fields stand in declaration order; the JSON key each is read from is in the comment when it
// differs from the field name.
//
// Plain values: not thread-safe beyond the standard containers' rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/instant.h"
#include "upstream/rest.h"

namespace atera {

struct Alert {
  int64_t AlertID = 0;
  int64_t Code = 0;
  std::string Source;
  std::string Title;
  std::string Severity;
  Instant Created;
  Instant SnoozedEndDate;
  std::string DeviceGUID;  // "DeviceGuid"
  std::string AdditionalInfo;
  bool Archived = false;
  std::string AlertCategoryID;
  Instant ArchivedDate;
  int64_t TicketID = 0;
  std::string AlertMessage;
  std::string DeviceName;
  int64_t CustomerID = 0;
  std::string BusinessNumber;
  std::string CustomerName;
  int64_t FolderID = 0;
  std::string OSType;
  int64_t PollingCyclesCount = 0;

  // Deletes this alert in Atera: DELETE of URL + "alerts/" + AlertID with the X-API-KEY
  // header, run at once on `session`: deleted when Atera answered 2xx, the failure when no
  // answer came. Defined with the Atera calls.
  DeleteResult Delete(HttpSession& session, const std::string& URL,
                      const std::string& APIKey) const;
};

struct AteraAlerts {
  std::vector<Alert> Items;    // "items"
  int64_t TotalItemCount = 0;  // "totalItemCount"
  int64_t Page = 0;            // "page"
  int64_t ItemsInPage = 0;     // "itemsInPage"
  int64_t TotalPages = 0;      // "totalPages"
  std::string PrevLink;        // "prevLink"
  std::string NextLink;        // "nextLink"
};

struct Agent {
  std::string SfID;  // "sf_id"
  std::string MachineID;
  std::string BusinessNumber;
  int64_t AgentID = 0;
  std::string DeviceGUID;  // "DeviceGuid"
  int64_t FolderID = 0;
  int64_t CustomerID = 0;
  std::string CustomerName;
  std::string AgentName;
  std::string SystemName;
  std::string MachineName;
  std::string DomainName;
  std::string CurrentLoggedUsers;
  std::string ComputerDescription;
  bool Monitored = false;
  Instant LastPatchManagementReceived;
  std::string AgentVersion;
  bool Favorite = false;
  int64_t ThresholdID = 0;
  int64_t MonitoredAgentID = 0;
  Instant Created;
  Instant Modified;
  bool Online = false;
  std::string ReportedFromIP;
  std::string AppViewURL;  // "AppViewUrl"
  std::string Motherboard;
  std::string Processor;
  int64_t Memory = 0;
  std::string Display;
  std::string Sound;
  int64_t ProcessorCoresCount = 0;
  std::string SystemDrive;
  std::string ProcessorClock;
  std::string Vendor;
  std::string VendorSerialNumber;
  std::string VendorBrandModel;
  std::string ProductName;
  std::vector<std::string> MACAddresses;  // "MacAddresses"
  std::vector<std::string> IPAddresses;   // "IpAddresses"
  // "HardwareDisks": accepts an object and keeps none of it.
  std::string OS;
  std::string OSType;
  std::string WindowsSerialNumber;
  std::string Office;
  std::string OfficeSP;
  bool OfficeOEM = false;
  std::string OfficeSerialNumber;
  int64_t OSNum = 0;
  Instant LastRebootTime;
  std::string OSVersion;
  std::string OSBuild;
  std::string OfficeFullVersion;
  std::string LastLoginUser;
  bool RebootNeeded = false;
};

struct esAteraAgent {
  std::string Index;        // "_index"
  std::string Type;         // "_type"
  std::string ID;           // "_id"
  int64_t Version = 0;      // "_version"
  int64_t SeqNo = 0;        // "_seq_no"
  int64_t PrimaryTerm = 0;  // "_primary_term"
  bool Found = false;       // "found"
  Agent Source;             // "_source"
};

// What a lookup keeps of an agent's `_source`: its OS type. Decoded by the rules of `Agent`,
// with every other member of `Agent` checked as that field would be and passed over unstored,
// so that for any body its OSType and the decoding's outcome are those of an esAteraAgent.
struct AgentOSType {
  std::string OSType;
};

// An agent document as a lookup reads it: the envelope's members are checked and passed over.
struct esAteraAgentOSType {
  AgentOSType Source;  // "_source"
};

}  // namespace atera
