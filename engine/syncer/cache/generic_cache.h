#pragma once
// A read-through cache for values fetched over the network. One loop task owns a
// least-recently-used map and the table of keys being fetched; callers reach it only
// through a queue of 10 requests and one-shot replies. On a miss the loop tells the
// asking caller to fetch; callers asking for the same key meanwhile wait for that one
// fetch. The fetching caller reports the result with a put.
//
// A key never stays in flight after its fetcher went away: the Miss answer carries a
// ticket whose loss (the caller cancelled, the answer undelivered, the key left out of a
// batched fetch) releases the key with an error, so its waiters fail at once and the
// next get fetches again.
//
//   GenericCache<Key, Value, Arg> c(fetcher, 256);
//   c.start(rt);
//   auto v = co_await c.get(key, arg);

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "dbconnpool/lru_map.h"
#include "infra/expected.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "infra/sync/channel.h"
#include "infra/sync/once_cell.h"
#include "infra/sync/oneshot.h"
#include "syncer/error.h"
#include "syncer/stats.h"

namespace syncer::cache {

inline constexpr size_t kRequestQueueLen = 10;
inline constexpr const char* kLog = "syncer::cache";
inline constexpr const char* kReceiverError = "Received error on receiver channel.";
// The detail of the release error a left-out key of a batched fetch gets.
inline constexpr const char* kLeftOut = "Block id not found in batched get response.";

template <class V>
using Fetched = infra::Expected<V, error::Error>;

// A fetcher implements the operation its cache calls; the other one answers an error.
template <class K, class V, class S, class Hash = std::hash<K>>
class FetchData {
 public:
  using KeyArgs = std::unordered_map<K, S, Hash>;
  using Results = std::unordered_map<K, Fetched<V>, Hash>;

  virtual ~FetchData() = default;
  virtual boost::asio::awaitable<Fetched<V>> fetch_data(K key, S arg) {
    (void)key;
    (void)arg;
    co_return infra::unexpected(error::Error::unknown("fetch_data is not implemented by this fetcher."));
  }
  virtual boost::asio::awaitable<infra::Expected<Results, error::Error>> batched_fetch_data(const KeyArgs& keys) {
    (void)keys;
    co_return infra::unexpected(error::Error::unknown("batched_fetch_data is not implemented by this fetcher."));
  }

  // Hands one key's result over; fails when the cache can take no more.
  using Deliver = std::function<boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>>(const K&, Fetched<V>)>;
  // The batched fetch as it streams: each key's result goes through `deliver` as soon as it
  // is known, so that key's waiters need not wait for the rest of the batch. An error ends
  // the call for the keys not delivered yet. A fetcher whose results come one by one
  // overrides this; the default delivers batched_fetch_data's map.
  virtual boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> batched_fetch_each(
      const KeyArgs& keys, const Deliver& deliver) {
    auto fetch = batched_fetch_data(keys);
    auto all = co_await std::move(fetch);
    if (!all) co_return infra::unexpected(all.error());
    for (auto& [key, result] : *all) {
      auto d = deliver(key, std::move(result));
      auto sent = co_await std::move(d);
      if (!sent) co_return sent;
    }
    co_return infra::Unit{};
  }
};

template <class K, class V, class S, class Hash = std::hash<K>>
class GenericCache {
 public:
  using Fetcher = FetchData<K, V, S, Hash>;
  using KeyArgs = typename Fetcher::KeyArgs;
  using Results = typename Fetcher::Results;
  class Ticket;

  struct Hit {
    V value;
  };
  struct InFlight {
    infra::sync::oneshot::Receiver<Fetched<V>> rx;
  };
  struct Miss {
    Ticket ticket;
  };
  using GetResponse = std::variant<Hit, InFlight, Miss>;

  struct Get {
    K key;
    infra::sync::oneshot::Sender<GetResponse> reply;
  };
  struct Put {
    K key;
    Fetched<V> result;
  };
  struct Stats {
    infra::sync::oneshot::Sender<observe::GenericCacheStats> reply;
  };
  struct Close {};
  // Ends the fetch of one ticket without a value; ignored once that fetch has ended.
  struct Release {
    K key;
    uint64_t ticket;
    error::Error error;
  };
  using CacheAction = std::variant<Get, Put, Stats, Close, Release>;

  // The right and duty of a Miss answer: fetch the key and report. Dropped while armed,
  // it releases the key through a task of its own (a destructor cannot wait for room in
  // the queue, and the loop itself may be the one dropping it).
  class Ticket {
   public:
    Ticket(K key, uint64_t id, infra::sync::mpsc::WeakSender<CacheAction> tx, boost::asio::any_io_executor ex,
           error::Error why)
        : key_(std::move(key)), id_(id), tx_(std::move(tx)), ex_(std::move(ex)), why_(std::move(why)) {}
    Ticket(Ticket&& o) noexcept
        : key_(std::move(o.key_)), id_(o.id_), tx_(std::move(o.tx_)), ex_(std::move(o.ex_)),
          why_(std::move(o.why_)), armed_(std::exchange(o.armed_, false)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() { release(); }

    void disarm() { armed_ = false; }
    // Releases with this error instead of the default one.
    void set_reason(error::Error e) { why_ = std::move(e); }

   private:
    void release() {
      if (!std::exchange(armed_, false)) return;
      auto tx = tx_.upgrade();
      if (!tx) return;
      boost::asio::co_spawn(ex_, send_release(std::move(*tx), Release{std::move(key_), id_, std::move(why_)}),
                            boost::asio::detached);
    }
    static boost::asio::awaitable<void> send_release(infra::sync::mpsc::Sender<CacheAction> tx, Release r) {
      CacheAction a{std::move(r)};
      auto sent = co_await tx.send(std::move(a));
      (void)sent;  // the loop has ended: nobody waits any more
    }
    K key_;
    uint64_t id_;
    infra::sync::mpsc::WeakSender<CacheAction> tx_;
    boost::asio::any_io_executor ex_;
    error::Error why_;
    bool armed_ = true;
  };

  GenericCache(std::shared_ptr<Fetcher> fetcher, size_t capacity)
      : fetcher_(std::move(fetcher)), capacity_(capacity), link_(std::make_shared<infra::sync::OnceCell<Link>>()) {}

  size_t capacity() const { return capacity_; }

  // Starts the loop on the runtime. A second start keeps the first queue; the loop it
  // spawns ends at once.
  void start(const infra::runtime::SpannedRuntime& rt) {
    auto [tx, rx] = infra::sync::mpsc::channel<CacheAction>(kRequestQueueLen);
    Link link{tx.downgrade(), rt.executor(), std::move(tx)};
    auto weak = link.weak;
    auto ex = link.ex;
    (void)link_->set(std::move(link));  // a second start's sender goes here
    auto task = cache_loop(std::move(rx), capacity_, std::move(weak), std::move(ex));
    (void)rt.spawn(std::move(task));
  }

  // Queues the request, waiting for room. 100001 before start, 100028 once the loop ended.
  boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> submit_request(CacheAction action) const {
    const Link* l = link_->get();
    if (!l) co_return infra::unexpected(error::Error::unknown("No sender channel found to send data to cache loop."));
    auto tx = l->tx;
    auto sent = co_await tx.send(std::move(action));
    if (!sent) {
      std::string detail = "Unable to send CacheAction to cache loop. Send Error Reason:channel closed";
      VLOG_ERROR(kLog).field("msg", detail).field("cache_op", "cache_submit_request");
      co_return infra::unexpected(error::Error::channel_send(std::move(detail)));
    }
    co_return infra::Unit{};
  }

  boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> put(K key, Fetched<V> result) const {
    CacheAction a{Put{std::move(key), std::move(result)}};
    co_return co_await submit_request(std::move(a));
  }

  boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> close() const {
    CacheAction a{Close{}};
    co_return co_await submit_request(std::move(a));
  }

  boost::asio::awaitable<infra::Expected<observe::GenericCacheStats, error::Error>> stats() const {
    auto [tx, rx] = infra::sync::oneshot::channel<observe::GenericCacheStats>();
    CacheAction a{Stats{std::move(tx)}};
    auto s = co_await submit_request(std::move(a));
    if (!s) co_return infra::unexpected(s.error());
    auto r = co_await rx.recv();
    if (!r) co_return infra::unexpected(error::Error::reply_dropped());
    co_return std::move(*r);
  }

  // The value: cached, fetched by another caller, or fetched here with `arg`.
  boost::asio::awaitable<Fetched<V>> get(K key, S arg) const {
    auto answer = co_await ask(key);
    if (!answer) co_return infra::unexpected(answer.error());
    if (auto* h = std::get_if<Hit>(&*answer)) co_return std::move(h->value);
    if (auto* f = std::get_if<InFlight>(&*answer)) co_return co_await wait_in_flight(f->rx, "cache_get");
    auto& ticket = std::get<Miss>(*answer).ticket;
    auto fetch = fetcher_->fetch_data(key, std::move(arg));
    Fetched<V> result = co_await std::move(fetch);
    VLOG_DEBUG(kLog).message("Value downloaded").field("cache_op", "cache_get").field("key", key);
    ticket.disarm();
    auto p = co_await put(key, result);
    if (!p) co_return infra::unexpected(p.error());
    co_return result;
  }

  // One result per requested key (a key the fetcher left out has none); all absent keys
  // are fetched by one batched fetch, and each is put (its waiters answered) as soon as it
  // arrives. A fetch error becomes the result of the keys it had not answered yet; a failed
  // request ends the whole call.
  boost::asio::awaitable<infra::Expected<Results, error::Error>> batched_get(KeyArgs keys) const {
    Results out;
    KeyArgs to_fetch;
    std::unordered_map<K, Ticket, Hash> tickets;
    std::vector<std::pair<K, infra::sync::oneshot::Receiver<Fetched<V>>>> waiting;
    for (auto& [key, arg] : keys) {
      auto answer = co_await ask(key);
      if (!answer) co_return infra::unexpected(answer.error());
      if (auto* h = std::get_if<Hit>(&*answer)) {
        out.insert_or_assign(key, Fetched<V>(std::move(h->value)));
      } else if (auto* f = std::get_if<InFlight>(&*answer)) {
        waiting.emplace_back(key, std::move(f->rx));
      } else {
        tickets.emplace(key, std::move(std::get<Miss>(*answer).ticket));
        to_fetch.emplace(key, std::move(arg));
      }
    }
    if (!to_fetch.empty()) {
      Delivery d{this, &tickets, &out, std::nullopt};
      const typename Fetcher::Deliver deliver = [&d](const K& key, Fetched<V> result) {
        return deliver_one(d, key, std::move(result));
      };
      auto fetch = fetcher_->batched_fetch_each(to_fetch, deliver);
      auto fetched = co_await std::move(fetch);
      if (d.failed) co_return infra::unexpected(*d.failed);
      if (fetched) {
        for (auto& [key, ticket] : tickets) ticket.set_reason(error::Error::unknown(kLeftOut));
        tickets.clear();  // the left-out keys are released, their waiters fail at once
      } else {
        // Only the keys still unanswered take the error: the delivered ones keep theirs.
        std::vector<K> rest;
        rest.reserve(tickets.size());
        for (auto& [key, ticket] : tickets) {
          ticket.disarm();
          rest.push_back(key);
        }
        tickets.clear();
        for (auto& key : rest) {
          Fetched<V> err = infra::unexpected(fetched.error());
          auto putting = put(key, err);
          auto p = co_await std::move(putting);
          if (!p) co_return infra::unexpected(p.error());
          out.insert_or_assign(key, std::move(err));
        }
      }
    }
    for (auto& [key, rx] : waiting) {
      auto r = co_await wait_in_flight(rx, "batched_get");
      out.insert_or_assign(key, std::move(r));
    }
    co_return out;
  }

 private:
  struct Link {
    infra::sync::mpsc::WeakSender<CacheAction> weak;
    boost::asio::any_io_executor ex;
    infra::sync::mpsc::Sender<CacheAction> tx;
  };
  struct Pending {
    uint64_t ticket;
    std::vector<infra::sync::oneshot::Sender<Fetched<V>>> waiters;
  };

  // The state a batched fetch's deliveries share with its batched_get.
  struct Delivery {
    const GenericCache* self;
    std::unordered_map<K, Ticket, Hash>* tickets;
    Results* out;
    std::optional<error::Error> failed;  // the first failed put
  };

  static boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> deliver_one(Delivery& d, K key,
                                                                                       Fetched<V> result) {
    if (d.failed) co_return infra::unexpected(*d.failed);
    if (auto t = d.tickets->find(key); t != d.tickets->end()) {
      t->second.disarm();
      d.tickets->erase(t);
    }
    auto p = co_await d.self->put(key, result);
    if (!p) {
      d.failed = p.error();
      co_return infra::unexpected(p.error());
    }
    d.out->insert_or_assign(std::move(key), std::move(result));
    co_return infra::Unit{};
  }

  boost::asio::awaitable<infra::Expected<GetResponse, error::Error>> ask(const K& key) const {
    auto [tx, rx] = infra::sync::oneshot::channel<GetResponse>();
    CacheAction a{Get{key, std::move(tx)}};
    auto s = co_await submit_request(std::move(a));
    if (!s) co_return infra::unexpected(s.error());
    auto r = co_await rx.recv();
    if (!r) co_return infra::unexpected(error::Error::reply_dropped());
    co_return std::move(*r);
  }

  static boost::asio::awaitable<Fetched<V>> wait_in_flight(infra::sync::oneshot::Receiver<Fetched<V>>& rx,
                                                           const char* op) {
    auto r = co_await rx.recv();
    if (!r) {
      VLOG_ERROR(kLog).field("msg", std::string(kReceiverError)).field("cache_op", op);
      co_return infra::unexpected(error::Error(error::ErrorKind(error::ErrorKind::Tag::BroadcastReceive, kReceiverError)));
    }
    co_return std::move(*r);
  }

  // Hands the result to every waiter of the key and forgets the pending fetch.
  static void resolve(std::unordered_map<K, Pending, Hash>& in_flight,
                      typename std::unordered_map<K, Pending, Hash>::iterator it, const Fetched<V>& result) {
    auto waiters = std::move(it->second.waiters);
    in_flight.erase(it);
    for (auto& w : waiters) (void)w.send(result);  // a waiter that went away needs nothing
  }

  static boost::asio::awaitable<void> cache_loop(infra::sync::mpsc::Receiver<CacheAction> rx, size_t capacity,
                                                 infra::sync::mpsc::WeakSender<CacheAction> self,
                                                 boost::asio::any_io_executor ex) {
    lru::LruMap<K, V, Hash> map(capacity);
    std::unordered_map<K, Pending, Hash> in_flight;
    observe::GenericCacheStats counters;
    uint64_t next_ticket = 1;
    for (;;) {
      auto next = co_await rx.recv();
      if (!next || std::holds_alternative<Close>(*next)) break;
      CacheAction& action = *next;
      if (auto* g = std::get_if<Get>(&action)) {
        if (V* v = map.get(g->key)) {
          if (!g->reply.send(Hit{*v})) {
            VLOG_ERROR(kLog).field("msg", std::string("Unable to send data to the caller from cache loop."))
                .field("cache_op", "cache_loop_get");
          }
          ++counters.hits;
          VLOG_DEBUG(kLog).message("LRU cache hit.").field("cache_op", "cache_loop_get").field("key", g->key);
          continue;
        }
        VLOG_DEBUG(kLog).message("LRU cache miss.").field("cache_op", "cache_loop_get").field("key", g->key);
        if (auto it = in_flight.find(g->key); it != in_flight.end()) {
          auto [wtx, wrx] = infra::sync::oneshot::channel<Fetched<V>>();
          it->second.waiters.push_back(std::move(wtx));
          if (!g->reply.send(InFlight{std::move(wrx)})) {
            VLOG_ERROR(kLog).field("msg", std::string("Unable to send receiver channel to the caller from cache loop."))
                .field("cache_op", "cache_loop");
          }
          ++counters.inflight_hits;
          VLOG_DEBUG(kLog).message("LRU cache miss, Generic cache hit(inflight)")
              .field("cache_op", "cache_loop_get").field("key", g->key);
          continue;
        }
        const uint64_t id = next_ticket++;
        in_flight.emplace(g->key, Pending{id, {}});
        Ticket t(g->key, id, self, ex,
                 error::Error(error::ErrorKind(error::ErrorKind::Tag::BroadcastReceive, kReceiverError)));
        auto sent = g->reply.send(Miss{std::move(t)});
        if (!sent) {
          // Nobody will fetch: release the key here, before anyone can wait on it.
          std::get<Miss>(sent.error()).ticket.disarm();
          in_flight.erase(g->key);
          VLOG_ERROR(kLog).field("msg", std::string("Unable to send result to the caller from cache loop."))
              .field("cache_op", "cache_loop");
        }
        ++counters.misses;
        VLOG_DEBUG(kLog).message("LRU cache miss, Generic cache miss.")
            .field("cache_op", "cache_loop_get").field("key", g->key);
      } else if (auto* p = std::get_if<Put>(&action)) {
        if (p->result) map.put(p->key, *p->result);
        if (auto it = in_flight.find(p->key); it != in_flight.end()) {
          resolve(in_flight, it, p->result);
        } else {
          VLOG_ERROR(kLog).message("No broadcast channel found.").field("cache_op", "cache_loop_put").field("key", p->key);
        }
      } else if (auto* r = std::get_if<Release>(&action)) {
        auto it = in_flight.find(r->key);
        if (it != in_flight.end() && it->second.ticket == r->ticket) {
          Fetched<V> err = infra::unexpected(r->error);
          resolve(in_flight, it, err);
        }
      } else if (auto* s = std::get_if<Stats>(&action)) {
        if (!s->reply.send(counters)) {
          VLOG_ERROR(kLog).field("msg", std::string("Unable to send stats to the caller from cache loop."))
              .field("cache_op", "cache_loop_stats");
        }
      }
    }
    // Leaving drops the pending waiters (they fail their wait) and the queued requests.
  }

  std::shared_ptr<Fetcher> fetcher_;
  size_t capacity_;
  std::shared_ptr<infra::sync::OnceCell<Link>> link_;
};

}  // namespace syncer::cache
