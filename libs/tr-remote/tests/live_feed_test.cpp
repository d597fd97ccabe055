// The live feed: its replay buffer rules, its bound and its subscribers.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "tr_remote/server.hpp"

namespace {

using tr_core::json::Value;
using tr_remote::server::LiveFeed;

Value event(const std::string& type) { return Value{{"type", type}}; }
// run_id is a Value so that a frame can carry null as well as a number; n tells frames of one run
// apart.
Value frame(Value run_id, int n) { return Value{{"n", n}, {"run_id", std::move(run_id)}, {"type", "frame"}}; }

TEST(LiveFeed, ReplayBufferRules) {
  // The events in `published` go to a feed in order; `replay` is what its buffer has to hold
  // afterwards.
  struct Case {
    std::string what;
    std::vector<Value> published;
    std::vector<Value> replay;
  };
  const Value no_type{{"run_id", 1}};
  const Value number_type{{"type", 5}};
  const Value frame_without_run{{"n", 1}, {"type", "frame"}};
  const Value frame_without_run2{{"n", 2}, {"type", "frame"}};
  // A newer frame is not put in the old one's place: the old one goes and the new one is added at
  // the end, so run 1, run 2, run 1 replays as run 2, run 1. A null run_id counts the same as a
  // missing one, which is why three such frames leave only the last.
  const std::vector<Case> cases = {
      {"a later frame of a run replaces its earlier one",
       {event("run_start"), event("step"), frame(1, 1), frame(1, 2)},
       {event("run_start"), event("step"), frame(1, 2)}},
      {"frames of other runs stay", {frame(1, 1), frame(2, 1), frame(1, 2)}, {frame(2, 1), frame(1, 2)}},
      {"a run_start after saved starts afresh",
       {event("run_start"), Value{{"type", "run_start"}, {"n", 1}}, event("saved"),
        Value{{"type", "run_start"}, {"n", 2}}},
       {Value{{"type", "run_start"}, {"n", 2}}}},
      {"run_starts without saved share the buffer",
       {event("run_start"), event("run_start")},
       {event("run_start"), event("run_start")}},
      {"events without a text type are kept unchanged",
       {no_type, number_type, Value(7)},
       {no_type, number_type, Value(7)}},
      {"a frame without run_id replaces one without run_id",
       {frame_without_run, frame(nullptr, 3), frame_without_run2},
       {frame_without_run2}},
      {"other events of the run stay beside its frame",
       {Value{{"type", "step"}, {"run_id", 1}}, frame(1, 1), frame(1, 2)},
       {Value{{"type", "step"}, {"run_id", 1}}, frame(1, 2)}},
  };
  for (const auto& c : cases) {
    // A new feed for each case, since both the buffer and the saved flag would carry over.
    LiveFeed feed;
    for (const auto& e : c.published) feed.publish(e);
    EXPECT_EQ(feed.replay(), c.replay) << c.what;
  }
}

TEST(LiveFeed, TheSavedFlagIsClearedByTheRunStartThatEmptiedTheBuffer) {
  LiveFeed feed;
  // The first run_start after this empties the buffer, the saved event included, and clears the
  // flag. The second must only be added: with the flag still set it would empty the buffer again
  // and leave one event instead of three.
  feed.publish(event("saved"));
  feed.publish(event("run_start"));
  feed.publish(event("step"));
  feed.publish(event("run_start"));
  EXPECT_EQ(feed.replay(), (std::vector<Value>{event("run_start"), event("step"), event("run_start")}));
}

TEST(LiveFeed, SubscribersGetOnlyLaterEventsInOrderAndReplayHasTheEarlierOnes) {
  LiveFeed feed;
  feed.publish(event("run_start"));
  // Subscribed after run_start was published, so that event can only be found in the replay.
  auto rx = feed.subscribe();
  feed.publish(frame(1, 1));
  feed.publish(frame(1, 2));
  // The subscriber gets both frames although the buffer keeps just the second: replacing a frame
  // affects the replay and not what was already sent out.
  for (int n : {1, 2}) {
    auto item = rx.try_recv();
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(std::holds_alternative<Value>(*item));
    EXPECT_EQ(std::get<Value>(*item), frame(1, n));
  }
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_EQ(feed.replay(), (std::vector<Value>{event("run_start"), frame(1, 2)}));
}

TEST(LiveFeed, ASubscriberThatFallsBehindIsToldHowManyItLost) {
  LiveFeed feed;
  auto rx = feed.subscribe();
  // Nothing is read while kCapacity + 3 events go in, so the oldest three, i 0 to 2, are lost. The
  // receiver first reports the 3 it missed and then goes on with i 3.
  for (std::size_t i = 0; i < LiveFeed::kCapacity + 3; ++i) feed.publish(Value{{"type", "step"}, {"i", i}});
  auto item = rx.try_recv();
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(std::holds_alternative<tr_core::broadcast::Lagged>(*item));
  EXPECT_EQ(std::get<tr_core::broadcast::Lagged>(*item).missed, 3U);
  EXPECT_EQ(std::get<Value>(*rx.try_recv())["i"], 3);
}

TEST(LiveFeed, PastItsBoundTheOldestEventsOtherThanRunStartGoFirst) {
  LiveFeed feed;
  const std::string filler(std::size_t{1024} * 1024U, 'x');
  feed.publish(Value{{"type", "run_start"}, {"run_id", 1}});
  // The fillers alone of this many steps come to 4 MiB more than the bound, so steps have to be
  // dropped whatever the rest of each event takes.
  const std::size_t steps = LiveFeed::kMaxReplayBytes / filler.size() + 4;
  for (std::size_t i = 0; i < steps; ++i) feed.publish(Value{{"i", i}, {"text", filler}, {"type", "step"}});
  // Published with the buffer already full, so it has to be kept at the end while older steps make
  // room for it.
  feed.publish(Value{{"type", "run_start"}, {"run_id", 2}});
  const auto replay = feed.replay();
  std::size_t bytes = 0;
  // Adds up the JSON text of the events kept, the measure in which the bound has to hold.
  for (const auto& e : replay) bytes += tr_core::json::write(e).size();
  EXPECT_LE(bytes, LiveFeed::kMaxReplayBytes);
  // More than three events means at least two steps between the two run_starts. The lines below
  // index into the replay, so the test stops here if there are fewer.
  ASSERT_GT(replay.size(), 3U);
  EXPECT_EQ(replay.front(), (Value{{"type", "run_start"}, {"run_id", 1}}));
  EXPECT_EQ(replay.back(), (Value{{"type", "run_start"}, {"run_id", 2}}));
  // The steps kept are the newest ones, in order, up to the last one published.
  const auto first_kept = replay[1]["i"].get<std::size_t>();
  // Above 0 shows that the oldest steps were really dropped; otherwise the bound would not have
  // been tested.
  EXPECT_GT(first_kept, 0U);
  // The loop leaves out the last entry, the second run_start. With first_kept 5, replay[1] is step
  // 5, replay[2] step 6 and so on, without a gap.
  for (std::size_t k = 1; k + 1 < replay.size(); ++k) EXPECT_EQ(replay[k]["i"], first_kept + k - 1);
  EXPECT_EQ(replay[replay.size() - 2]["i"], steps - 1);
}

}  // namespace
