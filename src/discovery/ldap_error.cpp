/*
 * Turns a numeric LDAP result code into the agent's error text. A fixed table maps codes to
 * printed names, and LdapError formats code, name and detail into one line. NetworkError goes
 * through the same formatting with code 200.
 */
#include "discovery/ldap_error.h"

#include <fmt/format.h>

#include <utility>

namespace agent::discovery {
namespace {

// RFC 4511 result codes and the client's own codes, named as the directory tooling prints them.
constexpr std::pair<int, std::string_view> kNames[] = {
    {0, "Success"},
    {1, "Operations Error"},
    {2, "Protocol Error"},
    {3, "Time Limit Exceeded"},
    {4, "Size Limit Exceeded"},
    {5, "Compare False"},
    {6, "Compare True"},
    {7, "Auth Method Not Supported"},
    {8, "Strong Auth Required"},
    {10, "Referral"},
    {11, "Admin Limit Exceeded"},
    {12, "Unavailable Critical Extension"},
    {13, "Confidentiality Required"},
    {14, "Sasl Bind In Progress"},
    {16, "No Such Attribute"},
    {17, "Undefined Attribute Type"},
    {18, "Inappropriate Matching"},
    {19, "Constraint Violation"},
    {20, "Attribute Or Value Exists"},
    {21, "Invalid Attribute Syntax"},
    {32, "No Such Object"},
    {33, "Alias Problem"},
    {34, "Invalid DN Syntax"},
    {35, "Is Leaf"},
    {36, "Alias Dereferencing Problem"},
    {48, "Inappropriate Authentication"},
    {49, "Invalid Credentials"},
    {50, "Insufficient Access Rights"},
    {51, "Busy"},
    {52, "Unavailable"},
    {53, "Unwilling To Perform"},
    {54, "Loop Detect"},
    {60, "Sort Control Missing"},
    {61, "Offset Range Error"},
    {64, "Naming Violation"},
    {65, "Object Class Violation"},
    {66, "Not Allowed On Non Leaf"},
    {67, "Not Allowed On RDN"},
    {68, "Entry Already Exists"},
    {69, "Object Class Modifications Prohibited"},
    {70, "Results Too Large"},
    {71, "Affects Multiple DSAs"},
    {76, "Virtual List View Error or Control Error"},
    {80, "Other"},
    {118, "Canceled"},
    {119, "No Such Operation"},
    {120, "Too Late"},
    {121, "Cannot Cancel"},
    {122, "Assertion Failed"},
    {123, "Authorization Denied"},
    {4096, "Sync Refresh Required"},
    {200, "Network Error"},
    {201, "Filter Compile Error"},
    {202, "Filter Decompile Error"},
    {203, "Debugging Error"},
    {204, "Unexpected Message"},
    {205, "Unexpected Response"},
    {206, "Empty Filter"},
};

}  // namespace

// A linear scan of the table; its order does not matter because no code appears twice. An unlisted
// code, such as 9, gives an empty name.
std::string_view LdapResultCodeName(int code) {
  for (const auto& [c, name] : kNames) {
    if (c == code) return name;
  }
  return {};
}

// Code 49 with detail "x" gives "LDAP Result Code 49 \"Invalid Credentials\": x". Code 9 gives
// "LDAP Result Code 9 \"\": x".
Error LdapError(int code, std::string_view detail) {
  return Error(fmt::format("LDAP Result Code {} \"{}\": {}", code, LdapResultCodeName(code), detail));
}

}  // namespace agent::discovery
