#pragma once
// Two process-wide inspection hooks on storage-service calls: one sees each built request,
// one each response head. Set at most once; nothing in the product sets them. Transfers
// on pre-signed URLs never pass through them.

#include <functional>

#include "infra/sync/once_cell.h"
#include "qnconnector/client/client.h"

namespace restsdk::restclient::intercept {

using RequestHook = std::function<void(const qnconnector::client::Request&)>;
using ResponseHook = std::function<void(const qnconnector::client::Response&)>;

extern infra::sync::OnceCell<RequestHook> INTERCEPT_HTTP_REQ;
extern infra::sync::OnceCell<ResponseHook> INTERCEPT_HTTP_RSP;

// Call the hook when one is set.
inline void intercept_req(const qnconnector::client::Request& req) {
  if (const auto* h = INTERCEPT_HTTP_REQ.get()) (*h)(req);
}
inline void intercept_rsp(const qnconnector::client::Response& head) {
  if (const auto* h = INTERCEPT_HTTP_RSP.get()) (*h)(head);
}

}  // namespace restsdk::restclient::intercept
