// Telemetry data collection: the server's services leave small JSON files in the data directory; the telemetry
// method lists them, checks each against the minimal telemetry shape, merges those that pass into one document
// stamped with the server GUID and the time, hands the document back, and then deletes every listed file.
//
// The steps are separate so the method can order them and reply on each outcome; CollectTelemetry runs them in
// the method's order. Only regular files are read: an entry that is a symbolic link, a FIFO, a device or a socket
// is never read (nor followed), fails the check, and its directory entry is deleted with the others.
//
// Every function may be called from any thread; calls share nothing but the agent log and the file system, and
// overlapping calls may list, include and delete the same files (a second deletion fails and is logged).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/error.h"
#include "agent/system.h"

namespace agent {

// The shape a data file must have; used only to check a file.
struct TelemetryInfoFormat {
  std::string ServiceName;     // "QAXService"
  std::int64_t Timestamp = 0;  // "timestamp"
};

// One element of the document's list.
struct TelemetryInfo {
  std::string ServiceTelemetryInfo;  // "ServiceTelemetryInfo": the file's whole content, as read
};

// The consolidated document.
struct TelemetryData {
  std::string GUID;                             // "ServerGUID"
  std::string Timestamp;                        // "Timestamp"
  std::vector<TelemetryInfo> TelemetryService;  // "Telemetry", in listing order; written as null when empty
};

// Appends dataDir + name for every entry of the data directory that is not a directory (as the entry itself says,
// without following a symbolic link), in the order the system lists them; names are not filtered and
// subdirectories are not entered. REQUIRES: dataDir ends with '/'.
// Fails only when the directory cannot be opened: logs "failed opening directory: %s, err: %+v" and returns
// "open <dataDir>: <reason>". An error while reading the listing keeps the entries read so far.
Status readDir(const std::string& dataDir, std::vector<std::string>& paths);

// Reads and checks each path in order, logging "Json file %s" for each; appends a TelemetryInfo with the content
// exactly as read for each file that passes. A file that fails (unreadable, empty, not JSON, of the wrong shape,
// or not a regular file) is logged as "Error while unmarshal the json, file : %s is not json or format is not as
// per telemetry, err : %v" and left out.
void consolidateJson(TelemetryData& data, const std::vector<std::string>& paths);

// The document's Timestamp: local time as "2025-03-04 10:11:12.5 +0100 CET m=+42.000123456" (fraction without
// trailing zeros and left out when zero; offset; zone abbreviation; seconds since the process started on the
// monotonic clock with nine decimals).
std::string FormatTelemetryTimestamp(Clock& clock);

// The document as UTF-8 JSON text: "ServerGUID", "Timestamp", "Telemetry" (null when empty), four-space
// indentation, each file's content embedded with its members, numbers and escapes kept and re-indented, and
// <, >, &, U+2028, U+2029 escaped in every string. Fails only when an element is not one JSON value (never for
// what consolidateJson produced), with a text like "json: error calling MarshalJSON for type json.RawMessage:
// unexpected end of JSON input". Logs nothing.
Result<std::string> WriteTelemetryDocument(const TelemetryData& data);

// Deletes every path, in order; each failure is logged as "Error while removing the json file : %s, err: %+v"
// ("remove <path>: <reason>"). A symbolic link is deleted, not its target.
void removeJson(const std::vector<std::string>& paths);

// The collection in the telemetry method's order. Logs what the steps above log, and nothing of its own.
enum class TelemetryOutcome {
  kListingFailed,  // readDir failed: `error` holds its failure; nothing read or deleted
  kNoFiles,        // the directory holds no file: no document, nothing deleted
  kNoServerGUID,   // serverGUID is empty: files checked, no document, nothing deleted
  kWriteFailed,    // the document could not be written: `error` holds the failure; nothing deleted
  kDocument,       // `document` holds the document; every listed file was then deleted (failures logged)
};
struct TelemetryCollection {
  TelemetryOutcome outcome = TelemetryOutcome::kNoFiles;
  Error error;
  std::string document;
};
TelemetryCollection CollectTelemetry(const std::string& dataDir, const std::string& serverGUID, Clock& clock);

}  // namespace agent
