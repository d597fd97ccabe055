/*
 * Composes the attention notices and decides whether each one goes out. observe runs check on a
 * detached thread, while ask serves a direct request; both look the session up and end in notify,
 * which cleans the body, refuses repeats and then hands the notice to the page, the channel and
 * the system notification. sessions_mutex_ guards the session manager slot and last_mutex_ the
 * table of last notices; neither is held while an event is sent. Until set_sessions has run, check
 * ends silently and ask throws.
 */
#include "notify/notify.hpp"

#include <cstdint>
#include <thread>

#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"

namespace tr_desktop_lib::notify {

using tr_core::json::Value;

namespace {

// The length of the UTF-8 sequence at i (1 for a stray byte) and its code point.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as one stray byte, which keeps the loop below
  // and the caller's substr inside the text.
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    cp = b;
    return 1;
  }
  // The mask drops the length bits of the lead byte: for E2 80 A6, 0x7F >> 3 is 0x0F, which leaves
  // 2, and the two following bytes make it 0x2026.
  cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Emitting and showing never fail their caller.
template <typename F, typename... A>
void drop_errors(const F& f, A&&... args) noexcept {
  // An empty function is skipped, and an error ends here, so the deliveries after it still run.
  if (!f) return;
  try {
    f(std::forward<A>(args)...);
  } catch (...) {
  }
}

}  // namespace

// Works in one pass. A blank is held back until the next visible character arrives, so white space
// at either end never reaches the output.
std::string clean_body(std::string_view body) {
  std::string out;
  std::size_t chars = 0;
  std::size_t cut = std::string::npos;  // byte length after kMaxBody - 1 characters
  bool pending_blank = false;
  for (std::size_t i = 0; i < body.size();) {
    char32_t cp = 0;
    std::size_t len = decode(body, i, cp);
    if (white_space(cp)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) {
        // The cut is noted before the 240th character is added, so it spans 239 whole characters
        // and never splits a sequence. A text of exactly 240 stays whole; one of 241 becomes 239
        // plus the ellipsis. The joining blank counts as a character too.
        if (++chars == kMaxBody) cut = out.size();
        out.push_back(' ');
        pending_blank = false;
      }
      if (++chars == kMaxBody) cut = out.size();
      out.append(body.substr(i, len));
    }
    i += len;
  }
  if (chars > kMaxBody) {
    out.resize(cut);
    out += "\u2026";
  }
  return out;
}

std::string waiting_body(const SessionView& session, const std::optional<std::vector<PermissionRequest>>& requests) {
  if (session.prompt) {
    if (session.prompt->detail.empty()) return session.prompt->question;
    return session.prompt->question + " " + session.prompt->detail;
  }
  if (requests) {
    // Requests come oldest first, so walking backwards meets the newest undecided one first.
    for (auto it = requests->rbegin(); it != requests->rend(); ++it) {
      if (it->decided) continue;
      if (it->tool_name == "AskUserQuestion" && it->input.is_object()) {
        auto questions = it->input.find("questions");
        // Input without this shape falls through to the "Allow" text; with no description, a tool
        // named Bash gives "Allow Bash?".
        if (questions != it->input.end() && questions->is_array() && !questions->empty() &&
            questions->front().is_object()) {
          auto question = questions->front().find("question");
          if (question != questions->front().end() && question->is_string()) return question->get<std::string>();
        }
      }
      if (it->description) return fmt::format("Allow {}: {}?", it->tool_name, *it->description);
      return fmt::format("Allow {}?", it->tool_name);
    }
  }
  return "Claude is waiting for your answer.";
}

std::shared_ptr<Notifier> Notifier::create(Outlets outlets, tr_core::broadcast::Sender<Event> sender) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required
  // because observe calls shared_from_this.
  return std::shared_ptr<Notifier>(new Notifier(std::move(outlets), std::move(sender)));
}

Notifier::Notifier(Outlets outlets, tr_core::broadcast::Sender<Event> sender)
    : outlets_(std::move(outlets)), sender_(std::move(sender)) {}

void Notifier::set_sessions(std::shared_ptr<const Sessions> sessions) {
  std::lock_guard<std::mutex> guard(sessions_mutex_);
  if (!sessions_) sessions_ = std::move(sessions);
}

Clock::time_point Notifier::now() const { return outlets_.now ? outlets_.now() : Clock::now(); }

void Notifier::observe(std::string id, std::function<void()> done) {
  // The thread holds this pointer, so the notifier outlives a check still running after its other
  // owners are gone.
  auto self = shared_from_this();
  try {
    std::thread([self, id = std::move(id), done = std::move(done)] {
      try {
        self->check(id);
      } catch (...) {
        // The check sends nothing when the session manager fails.
      }
      if (done) done();
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be started: this check is skipped; the event still goes on.
    if (done) done();
  }
}

void Notifier::check(const std::string& id) {
  auto found = session(id);
  if (!found) return;
  std::optional<std::vector<PermissionRequest>> requests;
  // The chat log is asked for only when the screen shows no question, since waiting_body would
  // ignore the requests otherwise. The slot is known to be filled here: session() found something
  // through it, and set_sessions never replaces it.
  if (!found->prompt) {
    std::shared_ptr<const Sessions> sessions;
    {
      std::lock_guard<std::mutex> guard(sessions_mutex_);
      sessions = sessions_;
    }
    try {
      requests = sessions->permission_requests(id);
    } catch (...) {
      // An unreadable chat log gives the fallback text.
    }
  }
  notify(*found, fmt::format("{} needs you", found->title), waiting_body(*found, requests), "waiting");
}

std::optional<SessionView> Notifier::session(const std::string& id) const {
  std::shared_ptr<const Sessions> sessions;
  {
    std::lock_guard<std::mutex> guard(sessions_mutex_);
    sessions = sessions_;
  }
  if (!sessions) return std::nullopt;
  return sessions->find(id);
}

// The repeat test and the new table entry share one lock, so two threads with the same notice
// cannot both pass. The table is keyed by session id and compares cleaned bodies, not titles. A
// refused notice leaves the entry alone, so the windows run from the last notice that passed.
bool Notifier::notify(const SessionView& session, const std::string& title, std::string_view body,
                      const std::string& reason) {
  std::string text = clean_body(body);
  {
    std::lock_guard<std::mutex> guard(last_mutex_);
    auto at = now();
    auto it = last_.find(session.id);
    if (it != last_.end()) {
      // The cast drops fractions: at 4.9 seconds elapsed is 4 and an "asked" notice is still
      // refused, at 5 it passes. That refusal holds whatever the text and whatever the reason of
      // the previous notice.
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(at - it->second.first);
      if (elapsed.count() < 0) elapsed = std::chrono::seconds(0);
      if ((elapsed < kRepeatWindow && it->second.second == text) || (reason == "asked" && elapsed <= kAskedWindow))
        return false;
    }
    last_[session.id] = {at, text};
  }

  bool at_mac = false;
  // Without this outlet, or when it throws, the window counts as not focused, so the system
  // notification is shown rather than lost.
  if (outlets_.main_focused) {
    try {
      at_mac = outlets_.main_focused();
    } catch (...) {
      at_mac = false;
    }
  }
  Event event;
  event["type"] = "notify";
  event["id"] = session.id;
  event["title"] = title;
  event["body"] = text;
  event["reason"] = reason;
  event["at_mac"] = at_mac;
  drop_errors(outlets_.emit, event);
  try {
    // The event is moved away here, so the page must have received it before.
    sender_.send(std::move(event));
  } catch (...) {
  }
  // An "asked" notice is shown even while the main window has the focus.
  if (!at_mac || reason == "asked") drop_errors(outlets_.show, title, text);
  return true;
}

void Notifier::ask(const std::string& id, const std::optional<std::string>& title, std::string_view message) {
  auto found = session(id);
  if (!found) throw tr_core::Error(fmt::format("no Tallowreach session {} is running here", id));
  std::string_view trimmed = tr_core::text::trim_unicode(message);
  // Checked before notify, so a blank message never enters the table of last notices.
  if (trimmed.empty()) throw tr_core::Error("empty message");
  std::string heading = found->title;
  if (title) {
    std::string_view t = tr_core::text::trim_unicode(*title);
    if (!t.empty()) heading = std::string(t);
  }
  if (!notify(*found, heading, trimmed, "asked")) throw tr_core::Error("the same notification was just sent");
}

}  // namespace tr_desktop_lib::notify
