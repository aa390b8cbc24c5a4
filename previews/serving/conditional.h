// Conditional requests: the Last-Modified validator of a file and the
// If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since and
// If-Range preconditions measured against it.
//
// Last-Modified is sent only for a modification time in a second that has
// passed, so that no later change can carry the same date.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <string>

#include "previews/httpserver/answer.h"
#include "previews/httpserver/request.h"
#include "previews/serving/http_date.h"

namespace previews {

std::chrono::system_clock::time_point timeOf(const timespec& t);
std::chrono::system_clock::time_point modTimeOf(const struct stat& st);
bool isZeroTime(std::chrono::system_clock::time_point t);
bool sameTime(const timespec& a, const timespec& b);

// The modification time to send as Last-Modified, or zero for none. A time
// in the current second is no validator: a change later in that second would
// carry the same date, and a conditional request would confirm bytes that
// the file no longer holds.
std::chrono::system_clock::time_point validatorTime(const struct stat& st);

// How a precondition came out: absent, met or failed.
enum class Cond { kNone, kTrue, kFalse };

Cond checkIfModifiedSince(const Request& req, std::chrono::system_clock::time_point mod);

// Answers 304 with the headers of a body taken out.
void writeNotModified(Answer& res);
// Sets Last-Modified unless `mod` is zero.
void setLastModified(Answer& res, std::chrono::system_clock::time_point mod);

// Answers the preconditions; gives true when the response is complete, and
// the Range header that still applies.
bool checkPreconditions(const Request& req, Answer& res, std::chrono::system_clock::time_point mod,
                        std::string& range);

}  // namespace previews
