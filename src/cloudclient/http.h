// One HTTP POST of the cloud link (internal): enrolment and account links.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace cloudclient {

struct PostResult {
  int status = 0;
  std::string body;                                          // at most the read limit; the rest is not read
  std::vector<std::pair<std::string, std::string>> headers;  // as received

  // The first value of the header name (any letter case), or "".
  std::string Header(std::string_view name) const;
};

// Posts body to url (http or https, through the environment's proxy) within
// limit, and reads at most maxBody bytes of the answer. Transport failures
// read `Post "url": reason`.
base::Result<PostResult> Post(const base::ContextPtr& ctx, const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                              std::chrono::nanoseconds limit, size_t maxBody);

}  // namespace cloudclient
