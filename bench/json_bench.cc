// Decoding speed of the two upstream bodies: a 50-alert listing page and one agent document
// (whole, and as a lookup keeps it), generated here with every field present and realistic
// values. Reports bytes per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "upstream/json_reader.h"

namespace {

// Builds one page body by appending formatted objects to a string. An `alerts` of 0 yields an
// empty `items` array, since the separator is written only before the second and later objects.
std::string listingPage(int alerts) {
  static const char* kSeverities[] = {"Information", "Warning", "Critical"};
  static const char* kCategories[] = {"Hardware", "Disk", "Availability", "Performance"};
  // The accented names put multi-byte characters in the body, so its size in bytes is larger than
  // its count of characters.
  static const char* kCustomers[] = {"Cabinet Martin", "Boulangerie Dupont",
                                     "Société Générale d'Études", "Mairie de Saint-Étienne"};
  std::string body = "{\"items\":[";
  // Holds one alert at a time. snprintf cuts anything past 2047 characters, which would leave an
  // object unclosed and the page undecodable, so lengthen the template with this limit in mind.
  char buf[2048];
  for (int i = 0; i < alerts; ++i) {
    if (i > 0) body += ",";
    // The arguments follow the order of the conversions, so a field added to the template needs
    // its value at the same position. Values cycle with `i`: alert 30 gets AlertID 100030,
    // severity "Information" (30 % 3 = 0) and Created 2023-03-03T06:30:30.030Z. Days stay within 1
    // to 28. As 4 divides 40, a CustomerID always comes with the same CustomerName. The doubled
    // backslash in AdditionalInfo leaves a JSON escape for the decoder to resolve.
    std::snprintf(
        buf, sizeof buf,
        "{\"AlertID\":%d,\"Code\":%d,\"Source\":\"Disk Usage Monitor\","
        "\"Title\":\"Disk C: free space is below 10%% on PC-%04d\",\"Severity\":\"%s\","
        "\"Created\":\"2023-03-%02dT%02d:%02d:%02d.%03dZ\",\"SnoozedEndDate\":null,"
        "\"DeviceGuid\":\"6f1c2c9e-6a4e-4bb8-9f0e-%012d\","
        "\"AdditionalInfo\":\"C: 9.2 GB free of 120 GB\\nThreshold: 10%%\",\"Archived\":false,"
        "\"AlertCategoryID\":\"%s\",\"ArchivedDate\":\"2023-03-%02dT10:00:00+01:00\","
        "\"TicketID\":%d,\"AlertMessage\":\"The free disk space on drive C: fell below the "
        "configured threshold of 10%%. Consider cleaning temporary files.\","
        "\"DeviceName\":\"PC-%04d\",\"CustomerID\":%d,\"BusinessNumber\":\"FR-%05d\","
        "\"CustomerName\":\"%s\",\"FolderID\":%d,\"OSType\":\"Work Station\","
        "\"PollingCyclesCount\":%d}",
        100000 + i, i % 7, i, kSeverities[i % 3], 1 + i % 28, i % 24, i % 60, (i * 7) % 60,
        i % 1000, i, kCategories[i % 4], 1 + (i + 3) % 28, 5000 + i, i, i % 40, i % 40,
        kCustomers[i % 4], i % 9, i % 12);
    body += buf;
  }
  // These paging figures are fixed and do not follow `alerts`; they agree with a call for 50: 1234
  // items make 24 full pages and a 25th of 34.
  body +=
      "],\"totalItemCount\":1234,\"page\":3,\"itemsInPage\":50,\"totalPages\":25,"
      "\"prevLink\":\"https://app.atera.com/api/v3/alerts?page=2&itemsInPage=50\","
      "\"nextLink\":\"https://app.atera.com/api/v3/alerts?page=4&itemsInPage=50\"}";
  return body;
}

std::string agentDocument() {
  // In a raw string the two backslashes in CurrentLoggedUsers stay as written, and JSON reads them
  // as one. The line breaks are part of the body too, so they may fall only between JSON tokens,
  // not inside a quoted value.
  return R"({"_index":"atera-agents","_type":"_doc","_id":"6f1c2c9e-6a4e-4bb8-9f0e-2b0f3b1f7a11",
"_version":17,"_seq_no":4211,"_primary_term":2,"found":true,"_source":{
"sf_id":"sf-001","MachineID":"machine-001","BusinessNumber":"FR-0042","AgentID":5001,
"DeviceGuid":"6f1c2c9e-6a4e-4bb8-9f0e-2b0f3b1f7a11","FolderID":7,"CustomerID":12,
"CustomerName":"Cabinet Martin","AgentName":"PC-ACCUEIL-01","SystemName":"PC-ACCUEIL-01.local",
"MachineName":"PC-ACCUEIL-01","DomainName":"CABINET","CurrentLoggedUsers":"CABINET\\accueil",
"ComputerDescription":"Poste d'accueil","Monitored":true,
"LastPatchManagementReceived":"2023-03-01T08:15:00Z","AgentVersion":"1.8.4.2","Favorite":true,
"ThresholdID":3,"MonitoredAgentID":777,"Created":"2021-07-14T09:05:00+02:00",
"Modified":"2023-03-01T10:00:00.25Z","Online":true,"ReportedFromIP":"203.0.113.7",
"AppViewUrl":"https://app.atera.com/new/agent/5001","Motherboard":"ASUSTeK PRIME B450M-A",
"Processor":"AMD Ryzen 5 3600 6-Core Processor","Memory":16384,"Display":"Radeon RX 570",
"Sound":"Realtek High Definition Audio","ProcessorCoresCount":6,"SystemDrive":"C:",
"ProcessorClock":"3600","Vendor":"ASUS","VendorSerialNumber":"SN-123456",
"VendorBrandModel":"PRIME B450M-A","ProductName":"Windows 10 Pro",
"MacAddresses":["00:1A:2B:3C:4D:5E","00:1A:2B:3C:4D:5F"],"IpAddresses":["192.168.1.20","fe80::1"],
"HardwareDisks":{"Drive":"C:","Free":9200,"Total":120000,"Disks":[{"Model":"Samsung SSD 970 EVO"}]},
"OS":"Microsoft Windows 10 Pro","OSType":"Work Station","WindowsSerialNumber":"00330-80000-00000-AA123",
"Office":"Microsoft Office 2019","OfficeSP":"SP1","OfficeOEM":true,"OfficeSerialNumber":"OFF-987",
"OSNum":10,"LastRebootTime":"2023-02-28T22:01:02-05:00","OSVersion":"10.0.19045","OSBuild":"19045",
"OfficeFullVersion":"16.0.10396.20023","LastLoginUser":"accueil","RebootNeeded":true}})";
}

void BM_DecodeListingPage(benchmark::State& state) {
  // Built before the loop, so generating the text is not timed.
  const std::string body = listingPage(50);
  for (auto _ : state) {
    // A new object each time keeps one iteration's storage from helping the next; its construction
    // and destruction are part of the measured time.
    atera::AteraAlerts page;
    atera::DecodeOutcome outcome = atera::decodeJson(body, page);
    // The 50 must match the argument of listingPage above.
    if (outcome.status != atera::DecodeStatus::kOk || page.Items.size() != 50) {
      state.SkipWithError(("listing page did not decode: " + outcome.detail).c_str());
      // SkipWithError marks the run as failed but does not leave the loop body.
      break;
    }
    benchmark::DoNotOptimize(page);
  }
  // The total over the whole run, which the library divides by the elapsed time: 1,000 iterations
  // of a 40,000-byte body count as 40,000,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeListingPage);

void BM_DecodeAgentDocument(benchmark::State& state) {
  const std::string body = agentDocument();
  for (auto _ : state) {
    atera::esAteraAgent doc;
    atera::DecodeOutcome outcome = atera::decodeJson(body, doc);
    // OSType sits inside `_source`, near the end of the document, so the comparison also shows
    // that the nested object was filled.
    if (outcome.status != atera::DecodeStatus::kOk || doc.Source.OSType != "Work Station") {
      state.SkipWithError(("agent document did not decode: " + outcome.detail).c_str());
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeAgentDocument);

// The same document as a lookup decodes it: only `_source.OSType` kept.
void BM_DecodeAgentOSType(benchmark::State& state) {
  const std::string body = agentDocument();
  for (auto _ : state) {
    atera::esAteraAgentOSType doc;
    atera::DecodeOutcome outcome = atera::decodeJson(body, doc);
    if (outcome.status != atera::DecodeStatus::kOk || doc.Source.OSType != "Work Station") {
      state.SkipWithError(("agent document did not decode: " + outcome.detail).c_str());
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  // Counts the whole body although one field is kept, so the rate compares directly with
  // BM_DecodeAgentDocument, which reads the same text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeAgentOSType);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
