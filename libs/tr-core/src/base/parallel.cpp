#include "tr_core/base/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace tr_core::parallel {

namespace {

// Threads running sections (callers and working helpers), and of those the
// callers: the threads that entered a section or a Busy from outside the pool.
std::atomic<std::size_t> g_running{0};
std::atomic<std::size_t> g_callers{0};

// The most callers seen at once lately, kept for kHold after the last time
// that many were in: callers that step out between two calls keep their share,
// so that the others do not take helpers that the returning callers would then
// have to preempt. Short, so that a caller left alone after a burst soon gets
// every core again.
std::atomic<std::size_t> g_peak{0};
std::atomic<std::int64_t> g_peak_until{0};  // steady clock, in nanoseconds
constexpr std::int64_t kHold = 5'000'000;

// How long a thread of a section of steps looks for the next step before it
// sleeps: a few times the length of a short step.
constexpr std::chrono::microseconds kStepSpin{100};
// How long a thread of a section of chains that finds no link it may take
// spins for one before it sleeps: about the length of a link of the encoder,
// so that under load it keeps its processor while the section runs.
constexpr std::chrono::microseconds kLinkSpin{2000};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The callers to share the cores between.
std::size_t callers() {
  std::size_t n = std::max<std::size_t>(g_callers.load(std::memory_order_relaxed), 1);
  if (now_ns() <= g_peak_until.load(std::memory_order_relaxed)) n = std::max(n, g_peak.load(std::memory_order_relaxed));
  return n;
}

thread_local bool t_counted = false;    // this thread is in g_running already
thread_local Limit* t_limit = nullptr;  // the innermost limit this thread works under

// Notes that n callers are in at once now.
void seen(std::size_t n) {
  if (n < 2) return;
  const std::int64_t now = now_ns();
  if (n >= g_peak.load(std::memory_order_relaxed) || now > g_peak_until.load(std::memory_order_relaxed)) {
    g_peak.store(n, std::memory_order_relaxed);
    g_peak_until.store(now + kHold, std::memory_order_relaxed);
  }
}

// Counts the calling thread as a caller unless it is counted already; true when it did.
bool enter() {
  if (t_counted) return false;
  t_counted = true;
  const std::size_t n = g_callers.fetch_add(1) + 1;
  g_running.fetch_add(1);
  seen(n);
  return true;
}

void leave() {
  g_running.fetch_sub(1);
  seen(g_callers.fetch_sub(1));
  t_counted = false;
}

// Adds up to `want` to a count kept at most `cap`; returns what it added.
std::size_t take(std::atomic<std::size_t>& count, std::size_t cap, std::size_t want) {
  std::size_t cur = count.load();
  for (;;) {
    const std::size_t grant = std::min(want, cap > cur ? cap - cur : 0);
    if (grant == 0) return 0;
    if (count.compare_exchange_weak(cur, cur + grant)) return grant;
  }
}

}  // namespace

namespace detail {

// Helpers are taken from the free cores and from every limit the section runs
// under, and given back to all of them.
struct Claims {
  static std::size_t claim(std::size_t want, Limit* limit) {
    std::size_t grant = take(g_running, cores(), want);
    for (Limit* l = limit; l && grant > 0; l = l->outer_) {
      const std::size_t got = take(l->used_, l->cap_, grant);
      if (got < grant) {
        g_running.fetch_sub(grant - got);
        for (Limit* k = limit; k != l; k = k->outer_) k->used_.fetch_sub(grant - got);
        grant = got;
      }
    }
    return grant;
  }

  static void release(std::size_t n, Limit* limit) {
    for (Limit* l = limit; l; l = l->outer_) l->used_.fetch_sub(n);
    g_running.fetch_sub(n);
  }

  // Gives back one helper's claim while more threads run than there are cores
  // (callers came in after the helpers were granted); true when it did.
  static bool step_out(Limit* limit) {
    std::size_t cur = g_running.load();
    while (cur > cores()) {
      if (g_running.compare_exchange_weak(cur, cur - 1)) {
        for (Limit* l = limit; l; l = l->outer_) l->used_.fetch_sub(1);
        return true;
      }
    }
    return false;
  }

  static std::size_t cap(const Limit* limit) {
    std::size_t n = cores();
    for (const Limit* l = limit; l; l = l->outer_) n = std::min(n, l->cap_);
    return n;
  }

  static bool alone(const Limit* limit) { return cap(limit) <= 1; }
};

}  // namespace detail

namespace {

using detail::Claims;

struct Job {
  std::size_t n = 0, grain = 1, chunks = 0;
  Limit* limit = nullptr;
  detail::Body body = nullptr;
  void* context = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_m;
  std::exception_ptr error;
  // Guarded by the pool's mutex.
  std::size_t invites = 0;  // helpers asked for and not yet arrived
  std::size_t active = 0;   // helpers inside
  std::condition_variable done;
};

// Runs chunks of the job until none is left or one has failed. A helper steps
// out before its next chunk once the cores are oversubscribed, and then says
// so: its claim is given back already. The caller always stays to the end.
bool work(Job& job, bool helper) {
  while (!job.failed.load(std::memory_order_relaxed)) {
    if (helper && Claims::step_out(job.limit)) return true;
    const std::size_t c = job.next.fetch_add(1);
    if (c >= job.chunks) break;
    const std::size_t begin = c * job.grain;
    try {
      job.body(job.context, begin, std::min(job.n, begin + job.grain));
    } catch (...) {
      std::lock_guard lock(job.error_m);
      if (!job.error) job.error = std::current_exception();
      job.failed.store(true);
    }
  }
  return false;
}

// Waits until `word` is no longer `seen`, for `spin` spinning, then asleep
// (its writer notifies it).
void await_change(const std::atomic<std::uint32_t>& word, std::uint32_t seen, std::chrono::microseconds spin) {
  const auto until = std::chrono::steady_clock::now() + spin;
  for (unsigned i = 0; word.load(std::memory_order_acquire) == seen; ++i) {
    if (i % 64 == 63) {
      if (std::chrono::steady_clock::now() >= until) {
        word.wait(seen, std::memory_order_acquire);
        return;
      }
      std::this_thread::yield();
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// The shared state of a section that the pool's workers join: of steps or of
// chains. The calling thread returns once the work is over and no thread runs
// a body, without waiting for helpers that arrive late or have yet to notice
// the end: they hold the state.
struct Section {
  Limit* limit = nullptr;
  std::mutex error_m;
  std::exception_ptr error;
  std::size_t invites = 0;  // guarded by the pool's mutex
  // The threads that may run a body, on a line of its own (what the sections
  // add begins on the next): the threads count themselves in and out all the
  // time.
  alignas(64) std::atomic<std::size_t> inside{0};

  Section() = default;
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;
  virtual ~Section() = default;

  // Runs bodies as they come until the work is over.
  virtual void take_part() = 0;

  // Keeps the first failure.
  void keep_error() {
    std::lock_guard lock(error_m);
    if (!error) error = std::current_exception();
  }

  // Returns once the work is over and no body runs.
  void finish() {
    while (inside.load() != 0) std::this_thread::yield();
  }
};

// A section of steps.
struct Steps final : Section {
  alignas(64) std::size_t count = 0;
  detail::StepBody body = nullptr;
  void* context = nullptr;
  std::unique_ptr<std::size_t[]> chunks;
  std::unique_ptr<std::atomic<std::size_t>[]> next, finished;
  // The step running now, count once all are done or one failed, on a line of
  // its own: the threads waiting for a step read it all the time.
  alignas(64) std::atomic<std::uint32_t> step{0};

  // The first step from `s` on that has chunks.
  std::uint32_t first_from(std::size_t s) const {
    while (s < count && chunks[s] == 0) ++s;
    return static_cast<std::uint32_t>(s);
  }

  void fail() {
    keep_error();
    step.store(static_cast<std::uint32_t>(count));
    step.notify_all();
  }

  // Waits until the step is no longer s.
  void await(std::uint32_t s) { await_change(step, s, kStepSpin); }

  void take_part() override {
    for (;;) {
      const std::uint32_t s = step.load();
      if (s >= count) return;
      // Counted in before the step is read again: the caller, having seen the
      // end, waits for every thread counted in, and one that counts itself in
      // after that sees the end.
      inside.fetch_add(1);
      if (step.load() != s) {
        inside.fetch_sub(1);
        continue;
      }
      const std::size_t c = next[s].fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks[s]) {
        inside.fetch_sub(1);
        await(s);
        continue;
      }
      try {
        body(context, s, c);
      } catch (...) {
        inside.fetch_sub(1);
        fail();
        return;
      }
      inside.fetch_sub(1);
      if (finished[s].fetch_add(1, std::memory_order_acq_rel) + 1 == chunks[s]) {
        std::uint32_t expected = s;
        if (step.compare_exchange_strong(expected, first_from(s + 1))) step.notify_all();
      }
    }
  }
};

// A section of chains. A thread takes the next link of a chain none of whose
// links runs now, of the chain furthest behind (the first of those in order),
// so that a thread the machine holds back in a link holds up that chain only:
// the others go on with the rest, and the chain catches up once it is let go.
struct Chains final : Section {
  alignas(64) std::size_t count = 0;
  std::uint32_t links = 0;
  detail::ChainBody body = nullptr;
  void* context = nullptr;
  // Links taken and links finished of each chain: none of a chain's runs when
  // the two are equal.
  std::unique_ptr<std::atomic<std::uint32_t>[]> taken, done;
  // Links finished in all, on a line of its own: a thread that finds no link
  // to take waits for it to change.
  alignas(64) std::atomic<std::uint32_t> progress{0};
  std::atomic<bool> failed{false};

  void fail() {
    keep_error();
    failed.store(true);
    progress.fetch_add(1, std::memory_order_release);
    progress.notify_all();
  }

  // Takes a link as above; false when none can start now, and then `open`
  // tells whether any is left to take.
  bool take(std::size_t& chain, std::uint32_t& link, bool& open) {
    for (;;) {
      open = false;
      std::size_t best = count;
      std::uint32_t low = links;
      for (std::size_t c = 0; c < count; ++c) {
        const std::uint32_t t = taken[c].load(std::memory_order_relaxed);
        if (t >= links) continue;
        open = true;
        if (t < low && done[c].load(std::memory_order_acquire) == t) {
          best = c;
          low = t;
        }
      }
      if (best == count) return false;
      if (taken[best].compare_exchange_strong(low, low + 1, std::memory_order_relaxed)) {
        chain = best;
        link = low;
        return true;
      }
    }
  }

  void take_part() override {
    for (;;) {
      // Read before looking for a link, so that a link finished meanwhile ends the wait.
      const std::uint32_t seen = progress.load(std::memory_order_acquire);
      // Counted in before taking a link, as for steps: the caller waits for
      // every thread counted in once it has seen every link taken.
      inside.fetch_add(1);
      std::size_t c = 0;
      std::uint32_t link = 0;
      bool open = false;
      if (failed.load() || !take(c, link, open)) {
        inside.fetch_sub(1);
        if (failed.load() || !open) return;
        await_change(progress, seen, kLinkSpin);
        continue;
      }
      try {
        body(context, c, link);
      } catch (...) {
        inside.fetch_sub(1);
        fail();
        return;
      }
      done[c].store(link + 1, std::memory_order_release);
      progress.fetch_add(1, std::memory_order_release);
      progress.notify_all();
      inside.fetch_sub(1);
    }
  }
};

// A section waiting for helpers: one of chunks, or one the workers join.
struct Entry {
  Job* job = nullptr;
  std::shared_ptr<Section> section;
};

class Pool {
 public:
  // Asks `helpers` workers to join the job, starting the workers on first use.
  void invite(Job& job, std::size_t helpers) {
    {
      std::lock_guard lock(m_);
      if (!started_) start();
      job.invites = helpers;
      queue_.push_back({&job, nullptr});
    }
    for (std::size_t i = 0; i < helpers; ++i) wake_.notify_one();
  }

  void invite(const std::shared_ptr<Section>& section, std::size_t helpers) {
    {
      std::lock_guard lock(m_);
      if (!started_) start();
      section->invites = helpers;
      queue_.push_back({nullptr, section});
    }
    for (std::size_t i = 0; i < helpers; ++i) wake_.notify_one();
  }

  // Withdraws the invitations no worker took up and waits for the helpers
  // inside, so that no section waits for a worker that is busy elsewhere.
  void close(Job& job) {
    std::unique_lock lock(m_);
    if (job.invites > 0) {
      queue_.erase(std::find_if(queue_.begin(), queue_.end(), [&](const Entry& e) { return e.job == &job; }));
      Claims::release(job.invites, job.limit);
      job.invites = 0;
    }
    job.done.wait(lock, [&] { return job.active == 0; });
  }

  // Withdraws the invitations of a finished section and gives back every helper
  // it took, those still on their way out included: they run no more bodies.
  void close(const std::shared_ptr<Section>& section, std::size_t helpers) {
    std::lock_guard lock(m_);
    if (section->invites > 0) {
      queue_.erase(std::find_if(queue_.begin(), queue_.end(), [&](const Entry& e) { return e.section == section; }));
      section->invites = 0;
    }
    Claims::release(helpers, section->limit);
  }

 private:
  // The workers, once. One that cannot be started leaves its invitations to be withdrawn.
  void start() {
    started_ = true;
    for (std::size_t i = 1; i < cores(); ++i) {
      try {
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error&) {
        return;
      }
    }
  }

  void loop() {
    t_counted = true;
    std::unique_lock lock(m_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Entry& e = queue_.front();
      if (e.section) {
        std::shared_ptr<Section> section = e.section;
        if (--section->invites == 0) queue_.pop_front();
        lock.unlock();
        t_limit = section->limit;
        section->take_part();
        t_limit = nullptr;
        section.reset();
        lock.lock();
        continue;
      }
      Job& job = *e.job;
      if (--job.invites == 0) queue_.pop_front();
      ++job.active;
      lock.unlock();
      t_limit = job.limit;
      const bool stepped_out = work(job, true);
      t_limit = nullptr;
      lock.lock();
      if (!stepped_out) Claims::release(1, job.limit);
      if (--job.active == 0) job.done.notify_one();
    }
  }

  std::mutex m_;
  std::condition_variable wake_;
  std::deque<Entry> queue_;
  bool started_ = false;
};

// Lives for the whole process; its threads are never joined.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

void run_inline(std::size_t n, std::size_t grain, detail::Body body, void* context) {
  for (std::size_t b = 0; b < n; b += grain) body(context, b, std::min(n, b + grain));
}

}  // namespace

std::size_t cores() {
  static const std::size_t n = detail::count_cores();
  return n;
}

std::size_t cap() { return detail::Claims::cap(t_limit); }

Busy::Busy() : outer_(enter()) {}

Busy::~Busy() {
  if (outer_) leave();
}

Limit::Limit(std::size_t n) : cap_(std::max<std::size_t>(n, 1)), outer_(t_limit) { t_limit = this; }
Limit::~Limit() { t_limit = outer_; }

namespace detail {

std::size_t count_cores() {
  std::size_t n = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const auto allowed = static_cast<std::size_t>(CPU_COUNT(&set));
    if (allowed > 0) n = n ? std::min(n, allowed) : allowed;
  }
  return std::max<std::size_t>(n, 1);
}

void run(std::size_t n, std::size_t grain, Body body, void* context) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t chunks = (n + grain - 1) / grain;
  if (chunks == 1 || Claims::alone(t_limit)) return run_inline(n, grain, body, context);
  const bool outer = enter();
  struct Leave {
    bool outer;
    ~Leave() {
      if (outer) leave();
    }
  } leaving{outer};
  // This thread's share of the cores, itself included.
  const std::size_t sharing = callers();
  const std::size_t share = (cores() + sharing - 1) / sharing;
  const std::size_t helpers = Claims::claim(std::min(chunks, share) - 1, t_limit);
  if (helpers == 0) return run_inline(n, grain, body, context);
  Job job;
  job.n = n;
  job.grain = grain;
  job.chunks = chunks;
  job.limit = t_limit;
  job.body = body;
  job.context = context;
  pool().invite(job, helpers);
  work(job, false);
  pool().close(job);
  if (job.error) std::rethrow_exception(job.error);
}

namespace {

// Runs a section on the calling thread and on up to threads - 1 helpers.
void run_section(const std::shared_ptr<Section>& section, std::size_t threads) {
  std::size_t helpers = 0;
  const bool outer = threads > 1 && !Claims::alone(t_limit) && enter();
  struct Leave {
    bool outer;
    ~Leave() {
      if (outer) leave();
    }
  } leaving{outer};
  if (threads > 1 && !Claims::alone(t_limit)) {
    const std::size_t sharing = callers();
    const std::size_t share = (cores() + sharing - 1) / sharing;
    helpers = Claims::claim(std::min(threads, share) - 1, t_limit);
  }
  if (helpers > 0) pool().invite(section, helpers);
  section->take_part();
  section->finish();
  if (helpers > 0) pool().close(section, helpers);
  if (section->error) std::rethrow_exception(section->error);
}

}  // namespace

void run_steps(std::size_t count, std::size_t threads, StepChunks chunks, StepBody body, void* context) {
  auto st = std::make_shared<Steps>();
  st->count = count;
  st->body = body;
  st->context = context;
  st->limit = t_limit;
  st->chunks = std::make_unique<std::size_t[]>(count);
  st->next = std::make_unique<std::atomic<std::size_t>[]>(count);
  st->finished = std::make_unique<std::atomic<std::size_t>[]>(count);
  for (std::size_t s = 0; s < count; ++s) st->chunks[s] = chunks(context, s);
  st->step.store(st->first_from(0));
  if (st->step.load() >= count) return;
  run_section(st, threads);
}

void run_chains(std::size_t count, std::size_t links, std::size_t threads, ChainBody body, void* context) {
  if (count == 0 || links == 0) return;
  auto ch = std::make_shared<Chains>();
  ch->count = count;
  ch->links = static_cast<std::uint32_t>(links);
  ch->body = body;
  ch->context = context;
  ch->limit = t_limit;
  ch->taken = std::make_unique<std::atomic<std::uint32_t>[]>(count);
  ch->done = std::make_unique<std::atomic<std::uint32_t>[]>(count);
  run_section(ch, std::min(threads, count));
}

}  // namespace detail

}  // namespace tr_core::parallel
