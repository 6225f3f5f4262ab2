#include "taskrunner/taskrunner.h"

namespace taskrunner {

const kit::Error& ErrAborted() {
  static const kit::Error err = kit::New("task runner aborted");
  return err;
}

}  // namespace taskrunner
