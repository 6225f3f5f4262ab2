// The user-task processor record: two queues of user tasks that jobs and
// listings are handed. Nothing serves the queues yet.
#pragma once

#include <any>
#include <memory>
#include <string>

#include "kit/chan.h"
#include "kit/error.h"
#include "logger/logger.h"

namespace tasks {

struct TaskResponse {
  std::any Response;
  kit::Error Error;
};

struct TaskChannel {
  std::string TaskType;
  kit::Chan<TaskResponse> RespChan;
  std::any Data;
};

}  // namespace tasks

namespace userTaskProcessor {

inline constexpr int kTaskQueueCapacity = 24;
inline constexpr int kTotalThreads = 16;

struct UserTaskProcessor {
  std::string UserName;
  kit::Chan<tasks::TaskChannel> TaskChan{kTaskQueueCapacity};
  kit::Chan<tasks::TaskChannel> PriorityTaskChan{kTaskQueueCapacity};
  int TotalThreads = kTotalThreads;
  std::shared_ptr<logger::Logger> Logger;

  // Nothing to start: no task is posted to or served from the queues.
  void Start() {}
};

}  // namespace userTaskProcessor
