#pragma once
// Keeps pre-signed URL signatures out of every printed error and log line. Object stores
// echo what they checked (the signature provided, the string to sign, the canonical
// request, the query parameter that failed); any of those would let a reader reuse the
// URL. Records in memory stay intact: only printed forms go through here.

#include <string>
#include <string_view>

namespace restsdk::redact {

inline constexpr std::string_view kBlank = "REDACTED";

// The text with the contents of SignatureProvided, StringToSign(Bytes) and
// CanonicalRequest(Bytes) elements, the values of X-Amz-Signature, X-Amz-Credential,
// X-Amz-Security-Token, Signature and sig (as query parameters, as the value of a
// QueryParameterName/QueryParameterValue pair, XML or debug form), and a quoted
// signature in an Azure detail, each replaced by kBlank.
std::string signatures(std::string_view text);

}  // namespace restsdk::redact
