#pragma once
// The pieces every queued export is made of: copying texts and paths, taking over
// the argument objects it consumes, and submitting its command, or answering
// 100035 for the first argument that was not valid UTF-8 after dropping the
// command (which releases what it had taken over).

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "arg_objects.h"
#include "dispatcher.h"
#include "text_args.h"

namespace syncer_ipc::exports {

struct Refused {
  std::optional<std::string> arg;
  void note(const csyncer::Refusal& r) {
    if (!arg && r.argument) arg = r.argument;
  }
  void note_name(const char* name) {
    if (!arg) arg = name;
  }
};

inline std::string text(const char* p, const char* name, Refused& refused) {
  auto t = csyncer::text_arg(p);
  if (!t) {
    refused.note_name(name);
    return {};
  }
  return std::move(*t);
}

inline PathBytes path(const char* p) { return PathBytes{std::string(p, std::strlen(p))}; }

// Takes a text list over and releases it.
inline Texts take(Vec_String* v, Refused& refused) {
  refused.note(v->refusal);
  Texts t = std::move(v->v);
  delete v;
  return t;
}

template <class Cmd>
void submit(uint64_t reqid, ::Dispatcher* d, const Refused& refused, Cmd&& c) {
  if (refused.arg) {
    { Cmd dropped = std::move(c); }
    d->d->answer_error(reqid, csyncer::refusal_error(*refused.arg));
    return;
  }
  d->d->submit({reqid, std::forward<Cmd>(c)});
}

}  // namespace syncer_ipc::exports
