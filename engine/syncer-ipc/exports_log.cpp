// Exported engine log set-up: rolling settings, sinks and the one-time start.

#include <velmar.h>

#include <string>

#include "c_records.h"
#include "export_guard.h"
#include "infra/logger.h"
#include "panic.h"
#include "text_args.h"

struct RollingType {
  infra::RollingType v;
};
struct LoggerType {
  infra::LoggerType v;
};

namespace {

// Code of a log that could not be started.
constexpr int64_t kLoggerStartFailed = 400;

ErrInfo* logger_error(const std::string& text) {
  return new ErrInfo{kLoggerStartFailed, csyncer::buffer_from_bytes(text), true};
}

}  // namespace

extern "C" {

RollingType* get_daily_rolling(void) {
  VELMAR_EXPORT_TRY
  return new RollingType{infra::RollingType{0, 0, 0}};
  VELMAR_EXPORT_CATCH
}

RollingType* get_size_rolling(uint32_t size, uint32_t max_files) {
  VELMAR_EXPORT_TRY
  if (size == 0) syncer_ipc::fatal("assertion failed: size > 0", __FILE__, __LINE__);
  return new RollingType{infra::RollingType{1, size, max_files}};
  VELMAR_EXPORT_CATCH
}

LoggerType* get_file_logger(const char* log_base_path, const char* log_folder_name,
                            const char* log_file_name, RollingType* rolling_type_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(log_base_path, "log_base_path");
  VELMAR_CHECK_NOT_NULL(log_folder_name, "log_folder_name");
  VELMAR_CHECK_NOT_NULL(log_file_name, "log_file_name");
  VELMAR_CHECK_NOT_NULL(rolling_type_ptr, "rolling_type_ptr");
  infra::RollingType rolling = rolling_type_ptr->v;
  delete rolling_type_ptr;
  return new LoggerType{infra::FileLogger{log_base_path, log_folder_name, log_file_name, rolling}};
  VELMAR_EXPORT_CATCH
}

LoggerType* get_stdout_logger(void) {
  VELMAR_EXPORT_TRY
  return new LoggerType{infra::StdoutLogger{}};
  VELMAR_EXPORT_CATCH
}

ErrInfo* init_logger(const char* filter_ptr, bool use_local_time, LoggerType* logger_type_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(filter_ptr, "filter_ptr");
  VELMAR_CHECK_NOT_NULL(logger_type_ptr, "logger_type_ptr");
  infra::LoggerType sink = std::move(logger_type_ptr->v);
  delete logger_type_ptr;
  auto filter = csyncer::text_arg(filter_ptr);
  if (!filter) {
    syncer::error::Error e(syncer::error::ErrorKind(syncer::error::ErrorKind::Tag::UnexpectedInput,
                                                    "filter is not valid UTF-8"));
    return csyncer::types::new_err_info(e);
  }
  auto logger = infra::logger::Logger::new_(std::move(*filter), use_local_time, std::move(sink));
  if (!logger) return logger_error(logger.error().to_string());
  infra::logger::Logger::start(std::move(logger.value()));
  return nullptr;
  VELMAR_EXPORT_CATCH
}

}  // extern "C"
