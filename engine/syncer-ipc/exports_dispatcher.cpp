// Exported dispatcher functions and the release calls of records that answers carry.

#include <velmar.h>

#include "c_records.h"
#include "dispatcher.h"
#include "export_guard.h"
#include "panic.h"
#include "text_args.h"

extern "C" {

int64_t new_dispatcher(uint32_t io_threads, uint32_t blocking_threads, uint32_t cap,
                       ::Dispatcher** out, uint64_t job_id, const char* operation) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(operation, "operation");
  VELMAR_CHECK_NOT_NULL(out, "out");
  auto op = csyncer::text_arg(operation);
  if (!op) {
    return syncer::error::Error(syncer::error::ErrorKind(
                                    syncer::error::ErrorKind::Tag::UnexpectedInput,
                                    "operation is not valid UTF-8"))
        .errcode();
  }
  auto d = syncer_ipc::dispatcher::Dispatcher::new_(io_threads, blocking_threads, cap, job_id, *op);
  if (!d) return d.error().errcode();
  *out = new ::Dispatcher{std::move(d.value())};
  return 0;
  VELMAR_EXPORT_CATCH
}

int64_t get_response(::Dispatcher* disp_ptr, Value* out) {
  VELMAR_EXPORT_TRY
  if (disp_ptr == nullptr || out == nullptr) return -1;
  csyncer::map_value(disp_ptr->d->response(), *out);
  return 0;
  VELMAR_EXPORT_CATCH
}

int64_t ipc_channel_len(::Dispatcher* disp_ptr, uint64_t* out) {
  VELMAR_EXPORT_TRY
  if (disp_ptr == nullptr || out == nullptr) return -1;
  *out = disp_ptr->d->ipc_channel_len();
  return 0;
  VELMAR_EXPORT_CATCH
}

void shutdown_dispatcher(::Dispatcher* ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  ptr->d->shutdown();
  VELMAR_EXPORT_CATCH
}

void close_dispatcher(::Dispatcher* ptr) {
  VELMAR_EXPORT_TRY
  delete ptr;
  VELMAR_EXPORT_CATCH
}

void free_err_info(ErrInfo* err_ptr) { csyncer::types::free_err_info(err_ptr); }

void free_object_receiver(ObjectReceiver* receiver_ptr) {
  VELMAR_EXPORT_TRY
  delete receiver_ptr;
  VELMAR_EXPORT_CATCH
}

}  // extern "C"
