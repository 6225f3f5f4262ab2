#include "syncer/context/task_params.h"

namespace syncer::context {

namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string_view TaskParams::kind_name() const {
  static constexpr std::string_view kNames[] = {"backup", "read", "expunge", "network_check"};
  return kNames[v.index()];
}

std::string TaskParams::debug() const {
  return std::visit([](const auto& p) { return p.debug(); }, v);
}

const std::string& TaskParams::host() const {
  return std::visit(Overload{[](const network_check::NetworkCheckParams& p) -> const std::string& { return p.quennar_host; },
                             [](const expunge::ExpungeParams& p) -> const std::string& { return p.quennar_host; },
                             [](const auto& p) -> const std::string& { return p.quennar_url; }},
                    v);
}

const Proxy& TaskParams::proxy() const {
  return std::visit([](const auto& p) -> const Proxy& { return p.proxy; }, v);
}
bool TaskParams::ssl_insecure() const {
  return std::visit([](const auto& p) { return p.ssl_insecure; }, v);
}
bool TaskParams::kw_ssl_insecure() const {
  return std::visit([](const auto& p) { return p.kw_ssl_insecure; }, v);
}
uint64_t TaskParams::connect_timeout() const {
  return std::visit([](const auto& p) { return p.connect_timeout; }, v);
}
uint64_t TaskParams::meta_timeout() const {
  return std::visit([](const auto& p) { return p.meta_timeout; }, v);
}
uint64_t TaskParams::data_timeout() const {
  return std::visit([](const auto& p) { return p.data_timeout; }, v);
}
uint64_t TaskParams::cpu_threads() const {
  return std::visit(Overload{[](const network_check::NetworkCheckParams&) -> uint64_t { return 1; },
                             [](const auto& p) -> uint64_t { return p.cpu_threads; }},
                    v);
}
uint64_t TaskParams::bw_limit() const {
  return std::visit(Overload{[](const network_check::NetworkCheckParams&) -> uint64_t { return 0; },
                             [](const expunge::ExpungeParams& p) -> uint64_t { return p.bwlimit; },
                             [](const auto& p) -> uint64_t { return p.bw_limit; }},
                    v);
}
uint8_t TaskParams::codec() const {
  return std::visit(Overload{[](const network_check::NetworkCheckParams&) -> uint8_t { return 0; },
                             [](const auto& p) -> uint8_t { return p.codec; }},
                    v);
}

}  // namespace syncer::context
