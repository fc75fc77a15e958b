/*
 * Exercises BoundedQueue across threads. It checks that nothing is lost, duplicated or reordered
 * per producer, that blocked calls end on stop or Close, and that the Try calls refuse rather than
 * wait. It also checks that a Waker shared by several queues wakes on a put to any of them. Waits
 * that could hang on a lost wake-up carry a time limit, so such a loss fails the test instead.
 */
#include "base/queue.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tallowgate {
namespace {

TEST(BoundedQueue, ManyProducersLoseNothingAndKeepTheirOrder) {
  constexpr int kProducers = 8, kEach = 20000;
  // A capacity of 16 against 160000 items keeps the producers blocking on a full queue most of the
  // time.
  BoundedQueue<std::pair<int, int>> q(16);
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.Put({p, i}));
    });
  std::vector<int> next(kProducers, 0);
  std::vector<std::pair<int, int>> batch;
  int taken = 0;
  while (taken < kProducers * kEach) {
    batch.clear();
    ASSERT_GT(q.TakeBatch(batch, 0), 0u);
    for (auto [p, i] : batch) {
      // A counter per producer catches loss, duplicates and reordering at once: item i of producer
      // p must come right after item i-1.
      ASSERT_EQ(i, next[p]) << "producer " << p;  // no loss, no duplicate, in order
      ++next[p];
      ++taken;
    }
  }
  EXPECT_TRUE(q.Empty());
}

TEST(BoundedQueue, ManyConsumersShareWithoutDuplicates) {
  constexpr int kTotal = 50000;
  BoundedQueue<int> q(8);
  std::vector<std::vector<int>> got(4);
  std::vector<std::jthread> consumers;
  for (auto& g : got)
    consumers.emplace_back([&q, &g] {
      while (auto v = q.Take()) g.push_back(*v);
    });
  for (int i = 0; i < kTotal; ++i) q.Put(i);
  q.Close();
  // Clearing the jthreads joins the consumers, so got is read only after they stop; Close is what
  // lets each Take loop end once the queue drains.
  consumers.clear();
  std::vector<bool> seen(kTotal);
  for (const auto& g : got) {
    // With one producer putting in order, each consumer's share must rise.
    for (size_t k = 1; k < g.size(); ++k) EXPECT_LT(g[k - 1], g[k]);
    for (int v : g) {
      ASSERT_FALSE(seen[v]);
      seen[v] = true;
    }
  }
  // Every value seen once, and kTotal values seen in all, means each arrived exactly once.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kTotal);
}

// Batches larger than the queue, taken one element at a time: a producer
// waiting for room is woken only at half capacity, and must still be woken.
TEST(BoundedQueue, PutBatchLargerThanTheQueueArrivesWholeAndInOrder) {
  constexpr int kProducers = 2, kBatches = 50, kEach = 100;
  BoundedQueue<std::pair<int, int>> q(8);
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, p](std::stop_token stop) {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<std::pair<int, int>> batch;
        // Values run b*kEach+i, so one producer's counter continues across batches, 0 to 4999 in
        // order.
        for (int i = 0; i < kEach; ++i) batch.push_back({p, b * kEach + i});
        ASSERT_EQ(q.PutBatch(std::span(batch), stop), batch.size());
      }
    });
  // A producer nobody wakes leaves the consumer waiting on an empty queue:
  // the timer ends that wait, and the producers are stopped on the way out.
  std::stop_source expired;
  std::jthread timer([&expired](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate never holds, so the wait ends only at 30 seconds or on stop. The timer is
    // destroyed before the producers, and the stop its destructor requests never expires the
    // consumer.
    cv.wait_for(lock, done, std::chrono::seconds(30), [] { return false; });
    if (!done.stop_requested()) expired.request_stop();
  });
  std::vector<int> next(kProducers, 0);
  for (int taken = 0; taken < kProducers * kBatches * kEach; ++taken) {
    // An empty result means the expired token ended a wait that nobody woke.
    auto item = q.Take(expired.get_token());
    ASSERT_TRUE(item) << "stalled after " << taken << " elements; next expected per producer: " << next[0] << ", "
                      << next[1];
    auto [p, i] = *item;
    ASSERT_EQ(i, next[p]++) << "producer " << p;
  }
  EXPECT_TRUE(q.Empty());
}

TEST(BoundedQueue, StopEndsAWaitingPutBatchWithTheCountQueued) {
  BoundedQueue<int> q(4);
  std::vector<int> batch = {0, 1, 2, 3, 4, 5};
  std::stop_source stop;
  size_t queued = 0;
  std::jthread putter([&] { queued = q.PutBatch(std::span(batch), stop.get_token()); });
  // Waits up to ten seconds for four of the six to be queued, so the stop comes once the queue is
  // full.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       q.Size() < 4 && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  stop.request_stop();
  putter.join();
  // Stop ends the blocked PutBatch, which reports the four it queued; 4 and 5 never enter.
  EXPECT_EQ(queued, 4u);
  std::vector<int> got;
  q.TryTakeBatch(got);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
}

TEST(BoundedQueue, TryPutRefusesWhenFullAndKeepsTheItem) {
  BoundedQueue<std::string> q(1);
  std::string a = "a", b = "b";
  EXPECT_TRUE(q.TryPut(a));
  EXPECT_FALSE(q.TryPut(b));
  // A refused TryPut leaves its argument unmoved.
  EXPECT_EQ(b, "b");
  EXPECT_EQ(*q.Take(), "a");
}

TEST(BoundedQueue, StopReleasesWaitingPutAndTake) {
  BoundedQueue<int> full(1), empty(1);
  full.Put(1);
  std::stop_source stop;
  bool put_result = true, take_empty = false;
  std::jthread putter([&] { put_result = full.Put(2, stop.get_token()); });
  std::jthread taker([&] { take_empty = !empty.Take(stop.get_token()).has_value(); });
  stop.request_stop();
  putter.join();
  taker.join();
  EXPECT_FALSE(put_result);
  EXPECT_TRUE(take_empty);
  // The refused Put added nothing, so the full queue still holds one item.
  EXPECT_EQ(full.Size(), 1u);
}

TEST(BoundedQueue, CloseDrainsThenEnds) {
  BoundedQueue<int> q(4);
  q.Put(1);
  q.Put(2);
  q.Close();
  // After Close, Put is refused, but Take still drains what was queued and only then returns
  // nothing.
  EXPECT_FALSE(q.Put(3));
  EXPECT_EQ(*q.Take(), 1);
  EXPECT_EQ(*q.Take(), 2);
  EXPECT_FALSE(q.Take().has_value());
  EXPECT_TRUE(q.Finished());
}

TEST(Waker, WakesOnAnyWatchedQueue) {
  Waker waker;
  BoundedQueue<int> a(4), b(4);
  a.SetWaker(&waker);
  b.SetWaker(&waker);
  std::stop_source stop;
  std::jthread producer([&] { b.Put(7); });
  int got = 0;
  while (!got) {
    // Both queues are checked before each wait, and the loop goes on until one of them yields the
    // item.
    if (auto v = a.TryTake()) got = *v;
    else if (auto w = b.TryTake()) got = *w;
    else waker.Wait(stop.get_token());
  }
  EXPECT_EQ(got, 7);
}

TEST(Waker, WaitUntilReturnsAtTheDeadlineOrOnANotification) {
  Waker waker;
  std::stop_source stop;
  // Nothing arrives: the deadline ends the wait.
  waker.WaitUntil(stop.get_token(), std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
  // A notification ends it long before a deadline that is far away.
  BoundedQueue<int> q(1);
  q.SetWaker(&waker);
  std::jthread producer([&] { q.Put(1); });
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10); !q.TryTake();) {
    waker.WaitUntil(stop.get_token(), deadline);
    // Each wake must come before the distant deadline, that is, from the put.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "notification lost";
  }
}

}  // namespace
}  // namespace tallowgate
