// The unbounded channel: order kept, values sent before a close still
// delivered, and each end learning when the other is gone.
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

}  // namespace
}  // namespace kr
