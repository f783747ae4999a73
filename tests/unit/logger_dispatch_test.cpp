/*
 * Tests the logger's fan-out. A hook accepts entries at Info and above, and Dispatch queues them
 * and hands each one to every registered sender, except messages IsOwnReport flags. BoundedQueue
 * is the blocking, closable FIFO these tests exercise directly. Destroying a Dispatch delivers
 * what is still queued before it stops, so checks on what senders received come after its scope
 * ends.
 */
#include <gtest/gtest.h>

#include <thread>

#include "logger/dispatch.hpp"
#include "support/logger_support.hpp"

namespace {

using logger::Level;
using testing_support::MakeEntry;

// A sink that records what it is offered; shared log of Init calls shows their order.
class RecordingSender : public logger::sender {
 public:
  // inits is shared by several senders and must outlive them; each Init appends this sender's
  // name, which shows the call order.
  RecordingSender(std::string name, std::vector<std::string>* inits)
      : name_(std::move(name)), inits_(inits) {}

  void Init() override { inits_->push_back(name_); }
  // Parse and Parsed both take mutex_, so the test can read the record while another thread may
  // still be appending.
  void Parse(const logger::EntryPtr& entry) override {
    std::lock_guard lock(mutex_);
    parsed_.push_back(entry->message);
  }
  std::vector<std::string> Parsed() const {
    std::lock_guard lock(mutex_);
    return parsed_;
  }

 private:
  std::string name_;
  std::vector<std::string>* inits_;
  mutable std::mutex mutex_;
  std::vector<std::string> parsed_;
};

TEST(LogHook, ListsInfoAndMoreSevereInOrder) {
  logger::logHook hook(std::make_shared<logger::EntryQueue>(1));
  EXPECT_EQ(hook.Levels(), (std::vector<Level>{Level::Info, Level::Warn, Level::Error, Level::Fatal,
                                               Level::Panic}));
}

TEST(OwnReports, AreLongerThanThePrefixAlone) {
  // A report is own only when it starts with the exact lowercase "logger:" and has at least one
  // character after it; a capital letter, a leading space or the bare prefix does not qualify.
  EXPECT_TRUE(logger::IsOwnReport("logger: File send error"));
  EXPECT_TRUE(logger::IsOwnReport("logger:x"));
  EXPECT_FALSE(logger::IsOwnReport("logger:"));
  EXPECT_FALSE(logger::IsOwnReport("logger"));
  EXPECT_FALSE(logger::IsOwnReport("Logger: x"));
  EXPECT_FALSE(logger::IsOwnReport(" logger: x"));
  EXPECT_FALSE(logger::IsOwnReport(""));
}

TEST(Dispatch, InitsSinksInOrderAndOffersEachEntryToEveryOneExceptOwnReports) {
  std::vector<std::string> inits;
  auto first = std::make_shared<RecordingSender>("first", &inits);
  auto second = std::make_shared<RecordingSender>("second", &inits);
  const std::vector<std::string> messages = {"handlers: Handler error",
                                             "logger: File send error",
                                             "logger:",
                                             "logger:x",
                                             "logger",
                                             "Logger: x",
                                             "profile: Stdout error"};
  // Only "logger: File send error" and "logger:x" are dropped, the two messages IsOwnReport
  // accepts.
  const std::vector<std::string> expected = {"handlers: Handler error", "logger:", "logger",
                                             "Logger: x", "profile: Stdout error"};
  {
    logger::Dispatch dispatch({first, second});
    dispatch.initSender();
    EXPECT_EQ(inits, (std::vector<std::string>{"first", "second"}));
    auto hook = dispatch.NewHook();
    for (const auto& message : messages) {
      // Fire returns null for every entry, including those the dispatcher later filters out.
      EXPECT_EQ(hook->Fire(MakeEntry(Level::Error, message)), nullptr);
    }
  }  // the dispatcher hands on what is still queued before it stops
  EXPECT_EQ(first->Parsed(), expected);
  EXPECT_EQ(second->Parsed(), expected);
}

TEST(Dispatch, LoggerFeedsOnlyTheHookLevels) {
  std::vector<std::string> inits;
  auto sink = std::make_shared<RecordingSender>("sink", &inits);
  testing_support::CapturedOutput output;
  logger::Logger log;
  log.SetOutput(output.Sink());
  log.SetLevel(Level::Debug);
  {
    logger::Dispatch dispatch({sink});
    dispatch.initSender();
    log.AddHook(dispatch.NewHook());
    log.Log(Level::Debug, "d");
    log.Log(Level::Info, "i");
    log.Log(Level::Warn, "w");
    log.Log(Level::Error, "e");
  }
  // Debug is below the hook's levels, so the sink never sees "d", while the output, set to Debug,
  // receives all four writes.
  EXPECT_EQ(sink->Parsed(), (std::vector<std::string>{"i", "w", "e"}));
  EXPECT_EQ(output.Writes().size(), 4u);
  // With the dispatcher gone, logging still reaches the output and does not wait.
  log.Log(Level::Error, "after");
  EXPECT_EQ(output.Writes().size(), 5u);
}

TEST(BoundedQueue, KeepsOrderAndResumesAWaitingPushWhenAnItemIsTaken) {
  logger::BoundedQueue<int> queue(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.Push(i));
  // With three of three slots taken, TryPush refuses instead of waiting.
  EXPECT_FALSE(queue.TryPush(99));

  // This Push blocks on the full queue until the Pop below frees a slot, and 3 then lands behind 1
  // and 2.
  std::jthread pusher([&] { EXPECT_TRUE(queue.Push(3)); });
  EXPECT_EQ(queue.Pop(), 0);
  pusher.join();
  EXPECT_EQ(queue.Size(), 3u);
  EXPECT_EQ(queue.Pop(), 1);
  EXPECT_EQ(queue.Pop(), 2);
  EXPECT_EQ(queue.Pop(), 3);
}

TEST(BoundedQueue, CloseRefusesNewItemsAndDrainsTheRest) {
  logger::BoundedQueue<int> queue(2);
  ASSERT_TRUE(queue.Push(1));
  ASSERT_TRUE(queue.Push(2));
  // Blocked on a full queue, this Push is woken by Close and returns false without adding 3.
  std::jthread blocked([&] { EXPECT_FALSE(queue.Push(3)); });
  queue.Close();
  blocked.join();
  EXPECT_FALSE(queue.TryPush(4));
  EXPECT_EQ(queue.Pop(), 1);
  EXPECT_EQ(queue.Pop(), 2);
  // After Close, Pop still drains 1 and 2, then returns nullopt instead of blocking once the queue
  // is empty.
  EXPECT_EQ(queue.Pop(), std::nullopt);
}

}  // namespace
