// The channel: order kept, values sent before a close still delivered, each
// end learning when the other is gone, and a bounded one making sends wait.
#include "common/channel.h"

#include <thread>

#include <gtest/gtest.h>

namespace kr {
namespace {

using namespace std::chrono_literals;

TEST(Channel, KeepsOrderAndDeliversWhatWasSentBeforeTheSenderWent) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.receive_for(1ms).error(), NoValue::Empty);
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  });
  sender.join();
  for (int i = 0; i < 1000; ++i) {
    auto v = rx.receive_for(1s);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, i);
  }
  EXPECT_EQ(rx.try_receive().error(), NoValue::Closed);
  EXPECT_EQ(rx.receive_for(1s).error(), NoValue::Closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndAWaitingReceiverWakes) {
  auto [tx, rx] = make_channel<std::string>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("lost"));

  auto [tx2, rx2] = make_channel<std::string>();
  std::thread later([&] { tx2.send("hello"); });
  auto v = rx2.receive_for(10s);
  later.join();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "hello");
}

TEST(Channel, BoundedSendWaitsForRoomAndFailsWhenTheReceiverGoes) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  std::thread consumer([&rx] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rx.receive(), 1);
  });
  EXPECT_TRUE(tx.send(3));  // waits for the consumer
  consumer.join();
  EXPECT_EQ(rx.drain(), (std::vector<int>{2, 3}));
  EXPECT_TRUE(tx.send(4));
  tx.close();
  EXPECT_EQ(rx.receive(), 4);
  EXPECT_EQ(rx.receive().error(), NoValue::Closed);

  auto [tx2, rx2] = make_channel<int>(1);
  EXPECT_TRUE(tx2.send(1));
  std::thread ender([rx2 = std::move(rx2)]() mutable {
    std::this_thread::sleep_for(20ms);
    rx2.close();
  });
  EXPECT_FALSE(tx2.send(2));  // was waiting for room
  ender.join();
}

}  // namespace
}  // namespace kr
