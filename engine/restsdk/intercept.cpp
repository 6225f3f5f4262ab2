#include "restsdk/intercept.h"

namespace restsdk::restclient::intercept {

infra::sync::OnceCell<RequestHook> INTERCEPT_HTTP_REQ;
infra::sync::OnceCell<ResponseHook> INTERCEPT_HTTP_RSP;

}  // namespace restsdk::restclient::intercept
